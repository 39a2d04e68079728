/* Runs one client once and reports what it cost, measured from outside.
 *
 *   launch null|pipe PROGRAM [ARG...]
 *
 * null: the client's standard output is /dev/null.
 * pipe: the client's standard output is a pipe read by `cat >/dev/null`, started before the
 *       clock starts; the wall time runs until both have ended.
 *
 * Prints one line on its own standard output:
 *   wall_ns user_us sys_us maxrss_kib status
 * where user, sys and maxrss are the client's alone (wait4), and status is the client's exit
 * status, or 128+signal when a signal ended it.
 *
 * Built statically and with fork (not vfork or posix_spawn): the kernel folds the memory
 * high-water mark of the image that calls exec into the child's peak RSS, and a small static
 * launcher keeps that floor low (a Python parent would add its own tens of MiB). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void die(const char *what) {
  perror(what);
  exit(125);
}

int main(int argc, char **argv) {
  if (argc < 3 || (strcmp(argv[1], "null") != 0 && strcmp(argv[1], "pipe") != 0)) {
    fprintf(stderr, "usage: launch null|pipe PROGRAM [ARG...]\n");
    return 2;
  }
  const int piped = strcmp(argv[1], "pipe") == 0;
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull < 0) die("open /dev/null");

  int fds[2] = {-1, -1};
  pid_t reader = -1;
  if (piped) {
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    reader = fork();
    if (reader < 0) die("fork");
    if (reader == 0) {
      dup2(fds[0], 0);
      dup2(devnull, 1);
      execl("/bin/cat", "cat", (char *)NULL);
      _exit(127);
    }
  }

  const long long start = now_ns();
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    dup2(piped ? fds[1] : devnull, 1);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  if (piped) {
    close(fds[0]);
    close(fds[1]);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) != child) die("wait4");
  if (piped) {
    int ignored;
    waitpid(reader, &ignored, 0);
  }
  const long long wall = now_ns() - start;

  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const long long user = (long long)usage.ru_utime.tv_sec * 1000000LL + usage.ru_utime.tv_usec;
  const long long sys = (long long)usage.ru_stime.tv_sec * 1000000LL + usage.ru_stime.tv_usec;
  printf("%lld %lld %lld %ld %d\n", wall, user, sys, usage.ru_maxrss, code);
  return 0;
}
