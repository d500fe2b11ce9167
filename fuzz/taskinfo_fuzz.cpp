// The site-monitoring task answer decoder, then the page count the task refresh takes from it.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "metrics/taskinfo/task_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace obv;
  if (auto tasks = taskinfo::DecodeTasks(fuzz::Text(data, size))) {
    taskinfo::TaskPageCount(tasks->TotalCount, taskinfo::kTaskPageSize);
  }
  return 0;
}
