#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "server/Config.h"

int main(int argc, char** argv) {
  for (const char* dir : {"./log/", "./data/", "./conf/"}) {
    struct stat st;
    if (::stat(dir, &st) != 0) ::mkdir(dir, 0777);
  }
  handleConfig(argc, argv);
  if (config.ifVersion) {
    std::printf("%s\n", versionLine().c_str());
    return 0;
  }
  return 0;
}
