// The module's contents: functions and classes register themselves here when their adapter file is loaded; the
// module initialiser adds them in the module's fixed order (module.cpp).
#pragma once

#include <string_view>
#include <vector>

#include "frame/python.hpp"

namespace tavrel::py {

class Function;

struct ClassEntry {
    const char* name;
    PyTypeObject* (*type_object)();  // builds the type on first use; null with an error set on failure
    void (*check)();                 // checks the class's table rows (throws InternalFailure on a bad one)
};

void register_function(const Function* f);
void register_class(const ClassEntry& c);

const std::vector<const Function*>& registered_functions();
const std::vector<ClassEntry>& registered_classes();

}  // namespace tavrel::py
