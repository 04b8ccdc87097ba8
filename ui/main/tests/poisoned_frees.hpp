#pragma once
// While a PoisonedFrees lives, each block handed back through operator delete is overwritten and kept from reuse,
// so that a call through an object that is gone (its virtual table pointer among the overwritten bytes) crashes in
// any build instead of reading whatever the freed block still held or was given to next. Under AddressSanitizer,
// which reports such a call itself, blocks are freed as they are.

namespace velmora::ui::main {

class PoisonedFrees {
 public:
  PoisonedFrees();
  ~PoisonedFrees();
  PoisonedFrees(const PoisonedFrees&) = delete;
  PoisonedFrees& operator=(const PoisonedFrees&) = delete;
};

}  // namespace velmora::ui::main
