// Built only by the test Layers.UpwardIncludeFailsToBuild, as a file of the runtime (kora_core):
// the runtime sits below the services, so the storage service's header must not be found.
#include "services/storage/storage.h"
