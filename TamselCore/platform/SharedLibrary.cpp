#include "SharedLibrary.h"

#include <dlfcn.h>

bool SharedLibrary::open(const char *fileName, std::initializer_list<Function> functions)
{
    // Kept open: the functions found stay in use, and a second open only counts up.
    void *handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    bool complete = handle != nullptr;
    for (const Function &function : functions) {
        *function.slot = complete ? dlsym(handle, function.name) : nullptr;
        complete = complete && *function.slot;
    }
    if (!complete) {
        for (const Function &function : functions)
            *function.slot = nullptr;
        if (handle)
            dlclose(handle);
    }
    return complete;
}
