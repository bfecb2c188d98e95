// forkless PROGRAM [ARG...]: runs PROGRAM in a process that can create no
// process (fork, vfork, clone and clone3 fail with EAGAIN), so that a test
// can watch a parent whose every fork fails.  Exit status 77 where the
// filter cannot be set up on this machine, 127 when PROGRAM cannot run.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#if defined(__x86_64__)
#define FORKLESS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FORKLESS_ARCH AUDIT_ARCH_AARCH64
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 2;
#ifndef FORKLESS_ARCH
  return 77;
#else
  std::vector<long> denied = {
      __NR_clone,
#ifdef __NR_clone3
      __NR_clone3,
#endif
#ifdef __NR_fork
      __NR_fork,
#endif
#ifdef __NR_vfork
      __NR_vfork,
#endif
  };
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FORKLESS_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long nr : denied) {
    // Equal: fall through to the refusal; otherwise skip it.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1) return 77;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == -1) return 77;
  execv(argv[1], argv + 1);
  return 127;
#endif
}
