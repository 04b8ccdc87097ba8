#include "tarnwick/peers/hazard_cell.hpp"

namespace tarnwick::peers {

namespace {

// Cells are never freed: a cell handed back by an ending thread is claimed again by a later one, so the list is
// as long as the largest number of threads that used it at once.
std::atomic<HazardCell*> g_cells{nullptr};

HazardCell* claim_cell() {
  for (HazardCell* c = g_cells.load(std::memory_order_acquire); c != nullptr; c = c->next) {
    bool free = false;
    if (!c->claimed.load(std::memory_order_relaxed) &&
        c->claimed.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      return c;
    }
  }
  auto* cell = new HazardCell;
  cell->claimed.store(true, std::memory_order_relaxed);
  HazardCell* head = g_cells.load(std::memory_order_relaxed);
  do {
    cell->next = head;
  } while (!g_cells.compare_exchange_weak(head, cell, std::memory_order_release, std::memory_order_relaxed));
  return cell;
}

constinit thread_local bool t_owner_gone = false;

// Hands the thread's cell back when the thread ends.
struct CellOwner {
  HazardCell* cell = claim_cell();
  ~CellOwner() {
    t_hazard_cell = nullptr;
    t_owner_gone = true;
    cell->protected_record.store(nullptr, std::memory_order_release);
    cell->claimed.store(false, std::memory_order_release);
  }
};

}  // namespace

// Read on every packet; the owner that hands the cell back is made on the first use only.
constinit thread_local HazardCell* t_hazard_cell = nullptr;

HazardCell& claim_this_thread_hazard_cell() {
  if (t_owner_gone) {
    // A use from another thread-local destructor after the owner's: this cell stays claimed (the thread is ending).
    t_hazard_cell = claim_cell();
    return *t_hazard_cell;
  }
  thread_local CellOwner owner;
  t_hazard_cell = owner.cell;
  return *owner.cell;
}

bool hazard_protects(const void* record) {
  for (HazardCell* c = g_cells.load(std::memory_order_acquire); c != nullptr; c = c->next) {
    if (c->protected_record.load(std::memory_order_seq_cst) == record) return true;
  }
  return false;
}

}  // namespace tarnwick::peers
