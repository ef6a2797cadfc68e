// The count of running tasks.
#include "server/Tasks.h"

namespace server {

namespace {
int running = 0;  // loop thread only
}

int liveTasks() { return running; }
TaskCount::TaskCount() { ++running; }
TaskCount::~TaskCount() { --running; }

}  // namespace server
