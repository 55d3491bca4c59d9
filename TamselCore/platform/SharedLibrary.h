#pragma once

#include <initializer_list>

// A system library opened when a feature first needs it rather than when the program
// starts: the start pays neither for loading it nor for binding its symbols. Its functions
// are looked up by name into pointers of the types its own header declares.
namespace SharedLibrary {

struct Function {
    const char *name;
    void **slot;
};

// The pointer `slot`, of a function's type, filled with the library's function `name`.
template <typename F>
Function function(const char *name, F *&slot)
{
    return {name, reinterpret_cast<void **>(&slot)};
}

// Opens the library by its file name with its version ("libenchant-2.so.2": another
// version may differ in what it offers) and fills every slot. Functions are found in the
// library and the libraries it loads. False, with every slot null, when the library or one
// of the functions is missing: the caller goes on as without the feature. The library stays
// loaded for the rest of the process. Safe on any thread.
bool open(const char *fileName, std::initializer_list<Function> functions);

} // namespace SharedLibrary

// A SharedLibrary::Function for the member of a table that is named as the function.
#define TAMSEL_LIBRARY_FUNCTION(table, name) SharedLibrary::function(#name, (table).name)
