#include "embedderd/free_memory.h"

#include <malloc.h>

namespace tavo_embedderd {

void give_back_free_memory() { ::malloc_trim(0); }

}  // namespace tavo_embedderd
