// Entry point of the tests that start the real programs: a private /tmp
// and a child subreaper before any test runs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system.h"
#include "tmp_namespace.h"

namespace {

// The programs a test starts get standard error from the test (often
// /dev/null), so a sanitizer report of theirs would be lost there.  They
// write it instead into a directory of this test process's own, outside
// /tmp (a test may mount a fresh /tmp), which is looked at after the tests.
// Programs built without sanitizers ignore these options.
std::string reportDir;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// False when the directory cannot be made in a sanitizer build.
bool sendSanitizerReportsToDir() {
  std::string base = std::string(VIGILOG_BIN_DIR) + "/sanitizer-reports";
  mkdir(base.c_str(), 0777);
  std::string templ = base + "/XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    fprintf(stderr, "mkdtemp %s: %s\n", templ.c_str(), strerror(errno));
    return !kSanitized;
  }
  // Also for programs run under another uid or without capabilities.
  chmod(templ.c_str(), 01777);
  reportDir = templ;
  for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* old = getenv(var);
    std::string opts = old != nullptr && *old != '\0' ? std::string(old) + ":" : "";
    // The last value of an option holds.
    opts += "log_path=" + reportDir + "/report";
    setenv(var, opts.c_str(), 1);
  }
  return true;
}

// Prints every report a started program left; false when there was one.
// The directory goes when it is empty.
bool noSanitizerReports() {
  if (reportDir.empty()) return true;
  bool none = true;
  if (DIR* d = opendir(reportDir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string path = reportDir + "/" + e->d_name;
      none = false;
      fprintf(stderr, "sanitizer report of a started program (%s):\n", path.c_str());
      if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stderr);
        fclose(f);
      }
    }
    closedir(d);
  }
  if (none) rmdir(reportDir.c_str());
  return none;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  std::string why;
  if (!testsys::enterPrivateTmp(why)) {
    // Without a private /tmp these tests would meet the fixed paths of a
    // system that may be running by hand: refuse rather than collide.
    fprintf(stderr, "cannot make a private /tmp (%s); system tests not run\n", why.c_str());
    return 1;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  signal(SIGPIPE, SIG_IGN);
  // The clients show the system's texts in the user's language; the tests
  // compare them as the system has them, in Portuguese, which C.UTF-8 (in
  // every glibc) with LANGUAGE=pt asks for.  A test that wants English
  // asks for it in its own program's environment.
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("LANGUAGE", "pt", 1);
  if (!sendSanitizerReportsToDir()) return 1;
  int rc = RUN_ALL_TESTS();
  testsys::reapAll();
  if (!noSanitizerReports()) rc = 1;
  return rc;
}
