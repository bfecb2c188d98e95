// Runs a program without the capabilities that let root read any file
// (dac_override, dac_read_search), so that a test can show what the
// overseer does with a file it may not read: dropcaps PROGRAM [ARGS...]
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Out of the bounding set, they are out of the executed program's sets.
  prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
  prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
  execv(argv[1], argv + 1);
  return 127;
}
