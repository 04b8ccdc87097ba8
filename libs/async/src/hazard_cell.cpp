#include "velmora/async/hazard_cell.hpp"

#include <mutex>

namespace velmora::async {

namespace {

// The cells of all threads. Only writers walk it (once per retirement), so a lock costs readers nothing.
std::mutex g_registry_mutex;
HazardCell* g_cells = nullptr;

void link(HazardCell& cell) {
  std::lock_guard lock(g_registry_mutex);
  cell.next = g_cells;
  g_cells = &cell;
  cell.linked = true;
}

constinit thread_local bool t_owner_gone = false;

// Unlinks the thread's cell when the thread ends (its thread-local block is freed after this).
struct CellOwner {
  CellOwner() { link(t_hazard_cell); }
  ~CellOwner() {
    std::lock_guard lock(g_registry_mutex);
    for (HazardCell** at = &g_cells; *at != nullptr; at = &(*at)->next) {
      if (*at == &t_hazard_cell) {
        *at = t_hazard_cell.next;
        break;
      }
    }
    t_hazard_cell.protected_record.store(nullptr, std::memory_order_release);
    t_hazard_cell.linked = false;
    t_owner_gone = true;
  }
};

constinit thread_local HazardCell* t_late_cell = nullptr;

}  // namespace

constinit thread_local HazardCell t_hazard_cell;

HazardCell& link_this_thread_hazard_cell() {
  if (t_owner_gone) {
    // A use from another thread-local destructor after the owner's: a heap cell that stays linked (the thread is
    // ending; one small cell per such thread is never given back).
    if (t_late_cell == nullptr) {
      t_late_cell = new HazardCell;
      link(*t_late_cell);
    }
    return *t_late_cell;
  }
  thread_local CellOwner owner;
  return t_hazard_cell;
}

bool hazard_protects(const void* record) {
  std::lock_guard lock(g_registry_mutex);
  for (HazardCell* c = g_cells; c != nullptr; c = c->next) {
    if (c->protected_record.load(std::memory_order_seq_cst) == record) return true;
  }
  return false;
}

}  // namespace velmora::async
