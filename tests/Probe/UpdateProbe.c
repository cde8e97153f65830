/* Stands in for a new node version in the updater's tests: prints how it was
   started (process id, arguments, environment, open descriptors, blocked and
   ignored signals) on standard output, one "probe ..." line each, and ends
   with status 0. Asked only whether it runs ("update --check"), it answers
   as the node does (UpdateProgramCheck.h) and prints nothing else. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static void PrintStatusLine(const char* name) {
  FILE* status = fopen("/proc/self/status", "re");
  char line[256];
  if (!status) return;
  while (fgets(line, sizeof line, status))
    if (strncmp(line, name, strlen(name)) == 0) printf("probe %s", line);
  fclose(status);
}

int main(int argc, char** argv) {
  int count = 0;
  if (argc == 3 && strcmp(argv[1], "update") == 0 && strcmp(argv[2], "--check") == 0) {
    printf("Kelto updater ready\n");
    return 0;
  }
  printf("probe pid %d\n", (int)getpid());
  for (int i = 0; i < argc; ++i) printf("probe arg %s\n", argv[i]);
  for (char** e = environ; e && *e; ++e) ++count;
  printf("probe env %d\n", count);
  DIR* fds = opendir("/proc/self/fd");
  if (fds) {
    const int own = dirfd(fds);
    struct dirent* e;
    printf("probe fds");
    while ((e = readdir(fds)) != NULL)
      if (e->d_name[0] != '.' && atoi(e->d_name) != own) printf(" %s", e->d_name);
    printf("\n");
    closedir(fds);
  }
  PrintStatusLine("SigBlk:");
  PrintStatusLine("SigIgn:");
  printf("probe end\n");
  fflush(stdout);
  return 0;
}
