// first-thread-ends: its first thread ends and another goes on, waiting
// until the process is killed, as some of Wine's services do. Such a
// process shows its environment and its program only through the thread
// that goes on: for the cases of what tools/wine.sh counts as running.
#include <pthread.h>
#include <unistd.h>

namespace {

void* Wait(void*) {
  for (;;) pause();
}

}  // namespace

int main() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Wait, nullptr) != 0) return 1;
  pthread_exit(nullptr);
}
