#!/usr/bin/env bash
# Makes sure what the build and the tests need is installed. As root it
# installs the missing Debian packages with apt-get; otherwise it names them
# and, for the packages whose absence only skips tests, the tests skipped.
# Usage: tools/ensure-deps.sh [build|test|sanitize|fuzz|bench|package|image]...
set -u
want=()
need() { # need COMMAND-OR-FILE PACKAGE
  case "$1" in
    /*) [ -e "$1" ] || want+=("$2") ;;
    *) command -v "$1" >/dev/null 2>&1 || want+=("$2") ;;
  esac
}
# The sanitizer and libFuzzer runtimes, wherever the installed clang looks
# for them: a program linked with them is the test.
need_clang_runtime() {
  local dir
  command -v clang++ >/dev/null 2>&1 || { want+=(libclang-rt-dev); return; }
  dir=$(mktemp -d) || return
  printf '%s\n' 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
    > "$dir/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 ||
    want+=(libclang-rt-dev)
  rm -rf "$dir"
}
# What make image and the container tests need: podman with runc (crun
# refuses a cgroup tree in hybrid mode) and catatonit for a pod's pause
# container, and mmdebstrap to make the base image where no registry can
# be reached; or else a Docker engine that answers.
need_image() {
  if ! command -v podman >/dev/null 2>&1 && command -v docker >/dev/null 2>&1 &&
     docker info >/dev/null 2>&1; then
    return
  fi
  need podman podman; need runc runc; need catatonit catatonit; need mmdebstrap mmdebstrap
}
# The tests that a package's absence skips; a package not named here is
# one the build or the tests cannot do without.
skipped_without() {
  case "$1" in
    ffmpeg) echo "FfmpegPeer.RecordsEveryPacketFromTheTestServer," \
                 "Recording.OnDemandFilePlaysInFfprobe, Server.SyntheticStreamIsWellFormedAsf;" \
                 "and, once their other checks ran, the tests that also play what they" \
                 "stored in ffprobe: Split.ALiveRecordingIsSplitIntoFilesOfItsMinutes," \
                 "Protocol.ServerBehavioursAndWhatIsStored," \
                 "Recording.LiveRecordingStartsAtZeroAndCompletesTheHeader," \
                 "Recording.LiveLoopStopsAtTheTimeLimit," \
                 "Reconnect.ALiveBroadcastBrokenThreeTimesIsOneRecording," \
                 "FaultsLive.BreakInMidStreamLeavesACompleteRecording;" \
                 "over TCP: MmstPeers.FfmpegRecordsEveryPacket, MmstPeers.FfmpegReportsEveryFault;" \
                 "over RTSP: RtspPeers.FfmpegEntersItsWindowsMediaModeOnAWmServer," \
                 "RtspPeers.BasicAndDigestAnsweredByBothPeers;" \
                 "MbrRecording.TheFileHoldsAudioAndTheBestVideoAlone," \
                 "Bitrate.TheFileHoldsTheKeptStreamsWhateverTheServerSends" ;;
    vlc-bin|vlc-plugin-base)
          echo "MmstPeers.VlcDumpsTheSourceBytes, MmstPeers.VlcStoresNoSourceFromAFault," \
               "MbrRecording.VlcPlaysTheKeptVideo," \
               "Bitrate.TheFileHoldsTheKeptStreamsWhateverTheServerSends (it plays the file)" ;;
    tmux) echo "CliTerminal.LiveStatusLineInTmux" ;;
    lintian) echo "Package.LintianFindsNoError" ;;
    systemd) echo "Contrib.SystemdUnitsVerify" ;;
    nftables|iproute2) echo "Partition.TheIdleLimitEndsAStalledTransferAndReconnectingRecovers" ;;
    podman|runc|mmdebstrap|catatonit)
          echo "Container.TheImageRecordsALiveStreamIntoTheMountedDirectory," \
               "Container.AStopBySigtermCompletesTheFileWithStatusOne," \
               "Container.TheCronJobsPodRecordsIntoItsVolume" ;;
    kubernetes-client) echo "Kubernetes.TheRecipesAreObjectsAsKubectlReadsThem" ;;
    gstreamer1.0-tools|gstreamer1.0-plugins-good|gstreamer1.0-plugins-ugly|gstreamer1.0-plugins-bad)
          echo "RtspPeers.GstreamerStoresEveryPacket, RtspPeers.BasicAndDigestAnsweredByBothPeers" ;;
    *) return 1 ;;
  esac
}
for what in "${@:-build}"; do
  case "$what" in
    build) need cmake cmake; need ninja ninja-build; need g++ g++ ;;
    # ffprobe checks stored files, ffmpeg and VLC (cvlc and its MMS access
    # plugin) record from the test servers, and both decode stored files
    # (VLC's ASF demuxer, avcodec decoder and dummy outputs are in
    # vlc-plugin-base),
    # tmux shows the status line in a real terminal, lintian checks the
    # Debian package that cpack and dpkg-deb make, systemd-analyze checks
    # the contrib units, nft and ip make the partition test (as root only;
    # they live in sbin, which a user's PATH may not hold), and setpriv runs
    # the program as another user where the tests run as root.
    test) need /usr/include/gtest/gtest.h libgtest-dev; need ffprobe ffmpeg; need ffmpeg ffmpeg; need tmux tmux; need lintian lintian; need cvlc vlc-bin; need /usr/lib/*/vlc/plugins/access/libaccess_mms_plugin.so vlc-plugin-base
          need dpkg-deb dpkg; need systemd-analyze systemd
          need /usr/sbin/nft nftables; need /sbin/ip iproute2
          need kubectl kubernetes-client
          # GStreamer's RTSP client (rtspsrc, good) and its Windows Media
          # parts (rtspwms and rtpasfdepay, ugly) record from the RTSP server
          need gst-launch-1.0 gstreamer1.0-tools
          need /usr/lib/*/gstreamer-1.0/libgstrtsp.so gstreamer1.0-plugins-good
          need /usr/lib/*/gstreamer-1.0/libgstasf.so gstreamer1.0-plugins-ugly
          need /usr/lib/*/gstreamer-1.0/libgstrtpmanagerbad.so gstreamer1.0-plugins-bad
          [ "$(id -u)" = 0 ] && need setpriv util-linux
          # the container tests run as root only
          [ "$(id -u)" = 0 ] && need_image ;;
    image) need_image ;;
    fuzz|sanitize) need clang++ clang; need_clang_runtime ;;
    bench) need curl curl; need ffmpeg ffmpeg; need taskset util-linux ;;
    package) need dpkg-deb dpkg; need lintian lintian ;;
  esac
done
notes() { # what an ordinary user's test run leaves out whatever is installed
  case " ${*:-build} " in
    *" test "*)
      [ "$(id -u)" = 0 ] && return
      echo "not root: Partition.TheIdleLimitEndsAStalledTransferAndReconnectingRecovers and the"
      echo "  full file system case of Outcome.AFailedWriteEndsTheRecordingAndTheNextRunResumesIt"
      echo "  are skipped (they make a network namespace and mount a tmpfs)" ;;
  esac
}
if [ ${#want[@]} -eq 0 ]; then
  notes "$@"
  exit 0
fi
# dedupe
mapfile -t want < <(printf '%s\n' "${want[@]}" | sort -u)
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing: ${want[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${want[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null 2>&1 &&
      apt-get install -y --no-install-recommends "${want[@]}" >/dev/null; } ||
    { echo "apt-get could not install: ${want[*]}"; exit 1; }
else
  echo "missing packages: ${want[*]}"
  echo "install them with: sudo apt-get install ${want[*]}"
  required=()
  for p in "${want[@]}"; do
    skipped_without "$p" >/dev/null || required+=("$p")
  done
  if [ ${#required[@]} -gt 0 ]; then
    echo "cannot go on without: ${required[*]}"
    exit 1
  fi
  # Packages whose absence only skips the tests that use them.
  for p in "${want[@]}"; do
    echo "without $p these tests are skipped: $(skipped_without "$p" | tr '\n' ' ' | sed 's/ *$//')"
  done
  notes "$@"
  exit 0
fi
