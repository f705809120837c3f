// Temporary: answers "cannot be allocated" until the informer itself is merged.
#include "LibSysFileWrapper.h"

ISaveDataInformer* MetaGenCreateSaveDataInformer(const char16_t*) { return nullptr; }
