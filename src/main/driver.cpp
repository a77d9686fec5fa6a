// placeholder until the driver lands
#include "main/main.h"
int main_function(int, char **) { return 0; }
