#pragma once
// While a modal dialog runs its nested loop on the UI thread, inline commands that arrive wait
// and run after it, in order. Open one scope around each modal dialog.
namespace tallymere {

class ModalScope {
 public:
  ModalScope();
  ~ModalScope();
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;
  // UI thread.
  static bool active();
};

}  // namespace tallymere
