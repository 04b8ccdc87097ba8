#pragma once
// How the bridge finds the core's exported functions: by name, in the running process.

#include <memory>

namespace velmora::ui::bridge {

class SymbolLookup {
 public:
  virtual ~SymbolLookup() = default;
  // The address of the symbol, or null when the process lacks it. Called on the UI thread.
  virtual void* find(const char* symbol) = 0;
};

// The process's global symbol table, where the app host put the core (it loads liblibparlane.so before any window
// exists). Looks in the loaded core first, then in every object of the process.
class ProcessSymbols final : public SymbolLookup {
 public:
  void* find(const char* symbol) override;
};

}  // namespace velmora::ui::bridge
