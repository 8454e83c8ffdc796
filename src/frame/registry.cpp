#include "frame/registry.hpp"

namespace tavrel::py {

namespace {
// Filled during the loading of the shared library (static initialisers of the adapter files), read by the module
// initialiser afterwards.
std::vector<const Function*>& function_list() {
    static std::vector<const Function*> v;
    return v;
}
std::vector<ClassEntry>& class_list() {
    static std::vector<ClassEntry> v;
    return v;
}
}  // namespace

void register_function(const Function* f) { function_list().push_back(f); }
void register_class(const ClassEntry& c) { class_list().push_back(c); }
const std::vector<const Function*>& registered_functions() { return function_list(); }
const std::vector<ClassEntry>& registered_classes() { return class_list(); }

}  // namespace tavrel::py
