// SPDX-License-Identifier: MIT
// Times whole processes, several commands in turn, started with
// posix_spawn and no shell in between, so that a shell's own start-up does
// not dilute the difference. Standard output goes to /dev/null.
//
//   timer [-u PATH]... [-s] ROUNDS COMMAND-1... [-- COMMAND-2...]...
//
// -u PATH removes PATH before every run, and -s syncs the disks before
// every run, so that no run pays for the writeback or removal of what the
// one before it wrote. A last word ">FILE" sends that command's standard
// output to FILE instead.
//
// Prints one line per command: the median of its wall times in
// nanoseconds, and its largest peak resident set in KiB. Each round runs
// every command once, starting from a different one each round, so that
// no command always follows the same other. The first round only warms up
// and is not counted. A command that fails ends the timer with status 1.
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int Compare(const void* a, const void* b) {
  long long x = *(const long long*)a, y = *(const long long*)b;
  return (x > y) - (x < y);
}

enum { kMaxCommands = 8, kMaxUnlinks = 8 };

static const char* unlinks[kMaxUnlinks];
static int unlink_count = 0;
static int sync_first = 0;
static const char* outputs[kMaxCommands];

// Runs `argv` once; returns its wall time, and raises *max_rss to its peak.
static long long RunOnce(char** argv, const posix_spawn_file_actions_t* actions, long* max_rss) {
  for (int i = 0; i < unlink_count; ++i) unlink(unlinks[i]);
  if (sync_first) sync();
  long long start = Now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], actions, NULL, argv, environ) != 0) {
    perror(argv[0]);
    exit(1);
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "timer: %s failed\n", argv[0]);
    exit(1);
  }
  long long elapsed = Now() - start;
  if (usage.ru_maxrss > *max_rss) *max_rss = usage.ru_maxrss;
  return elapsed;
}

int main(int argc, char** argv) {
  int first = 1;
  for (; first + 1 < argc; ++first) {
    if (strcmp(argv[first], "-u") == 0 && unlink_count < kMaxUnlinks) {
      unlinks[unlink_count++] = argv[++first];
    } else if (strcmp(argv[first], "-s") == 0) {
      sync_first = 1;
    } else {
      break;
    }
  }
  if (argc - first < 2) {
    fprintf(stderr, "usage: timer [-u PATH]... [-s] ROUNDS COMMAND-1... [-- COMMAND-2...]...\n");
    return 2;
  }
  int rounds = atoi(argv[first]);
  char** commands[kMaxCommands];
  int count = 0;
  commands[count++] = argv + first + 1;
  for (int i = first + 1; i <= argc; ++i) {
    if (i < argc && strcmp(argv[i], "--") != 0) continue;
    // The end of a command: a last word ">FILE" is its standard output.
    char** words = commands[count - 1];
    const char* output = "/dev/null";
    if (i - 1 >= first + 1 && &argv[i - 1] >= words && argv[i - 1][0] == '>') {
      output = argv[i - 1] + 1;
      argv[i - 1] = NULL;
    }
    outputs[count - 1] = output;
    if (i == argc) break;
    if (count == kMaxCommands) return 2;
    argv[i] = NULL;
    commands[count++] = argv + i + 1;
  }
  if (rounds < 1) return 2;
  posix_spawn_file_actions_t actions[kMaxCommands];
  for (int c = 0; c < count; ++c) {
    if (*commands[c] == NULL) return 2;
    posix_spawn_file_actions_init(&actions[c]);
    posix_spawn_file_actions_addopen(&actions[c], STDOUT_FILENO, outputs[c],
                                     O_WRONLY | O_CREAT | O_TRUNC, 0666);
  }

  long long* times[kMaxCommands];
  long rss[kMaxCommands] = {0};
  for (int c = 0; c < count; ++c) {
    times[c] = calloc((size_t)rounds, sizeof *times[c]);
    if (times[c] == NULL) return 1;
  }
  for (int r = -1; r < rounds; ++r) {
    for (int k = 0; k < count; ++k) {
      int c = (k + r + 1) % count;
      long long t = RunOnce(commands[c], &actions[c], &rss[c]);
      if (r >= 0) times[c][r] = t;
    }
  }
  for (int c = 0; c < count; ++c) {
    qsort(times[c], (size_t)rounds, sizeof *times[c], Compare);
    printf("%lld %ld\n", times[c][rounds / 2], rss[c]);
  }
  return 0;
}
