#include "command/modal_scope.hpp"

namespace tallymere {
namespace {

int g_modal_depth = 0;  // UI thread only

}  // namespace

ModalScope::ModalScope() { ++g_modal_depth; }
ModalScope::~ModalScope() { --g_modal_depth; }
bool ModalScope::active() { return g_modal_depth > 0; }

}  // namespace tallymere
