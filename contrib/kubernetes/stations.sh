#!/bin/sh
# Prints one CronJob for every station of a list, made from cronjob.yaml
# beside this script, for kubectl apply -f -:
#
#   contrib/kubernetes/stations.sh stations.txt | kubectl apply -f -
#
# A line of the list is: a name (lower-case letters, digits and '-', at most
# 40 characters: it names the CronJob, marrowquill-NAME, and begins the file
# names), the minutes to record (-m), the URL, and the schedule, five cron
# fields. Blank lines and lines that begin with '#' are passed over:
#
#   news  60   mms://radio.example/live/news.asf    0 7 * * *
#
# The Job's deadline is the minutes plus 15 for reconnections, as in
# cronjob.yaml. Exit status 1, and nothing printed, for a line that does not
# read so.
set -eu
template=$(dirname "$0")/cronjob.yaml
[ $# -eq 1 ] || { echo "usage: $0 STATIONS-FILE" >&2; exit 2; }
out=$(awk -v tmpl="$template" '
  function fail(why) { printf "%s:%d: %s\n", FILENAME, FNR, why > "/dev/stderr"; bad = 1; exit 1 }
  # a YAML double-quoted string: \ and " escaped
  function quote(s,   r, i, c) {
    r = ""
    for (i = 1; i <= length(s); i++) {
      c = substr(s, i, 1)
      r = r ((c == "\\" || c == "\"") ? "\\" c : c)
    }
    return "\"" r "\""
  }
  # s with its first "from" replaced by "to", both taken literally; a
  # template that lacks it is a fault of the template
  function put(s, from, to,   i) {
    i = index(s, from)
    if (i == 0) { printf "%s lacks %s\n", tmpl, from > "/dev/stderr"; bad = 1; exit 1 }
    return substr(s, 1, i - 1) to substr(s, i + length(from))
  }
  # the template without its comments, which describe the news station
  BEGIN { while ((getline line < tmpl) > 0) if (line !~ /^[ \t]*#/) t = t line "\n" }
  /^[ \t]*(#|$)/ { next }
  {
    if (NF != 8) fail("want: name minutes url and five schedule fields")
    name = $1; minutes = $2; url = $3
    if (name !~ /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/ || length(name) > 40)
      fail("the name \"" name "\" is not lower-case letters, digits and -, 40 at most")
    if (minutes !~ /^[1-9][0-9]*$/ || length(minutes) > 6)
      fail("minutes \"" minutes "\" is not a whole number from 1")
    if (url ~ /[[:cntrl:]]/) fail("a control character in the URL")
    y = t
    y = put(y, "name: marrowquill-news", "name: marrowquill-" name)
    y = put(y, "marrowquill/station: news", "marrowquill/station: " name)
    y = put(y, "marrowquill/station: news", "marrowquill/station: " name)
    y = put(y, "schedule: \"0 7 * * *\"", "schedule: " quote($4 " " $5 " " $6 " " $7 " " $8))
    y = put(y, "activeDeadlineSeconds: 4500", "activeDeadlineSeconds: " (minutes * 60 + 900))
    y = put(y, "\"-m\", \"60\"", "\"-m\", \"" minutes "\"")
    y = put(y, "\"news-%Y-%m-%d-%H%M.asf\"", quote(name "-%Y-%m-%d-%H%M.asf"))
    y = put(y, "\"mms://radio.example/live/news.asf\"", quote(url))
    printf "---\n%s", y
  }
  END { if (bad) exit 1 }' "$1")
printf '%s\n' "$out"
