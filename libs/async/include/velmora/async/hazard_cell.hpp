#pragma once
// Per-thread hazard cells: a reader publishes the one shared record it is about to use, so that a writer who has
// unpublished that record frees it only once no cell names it any more. Readers pay one store and one reload per
// record (no shared counter is written), writers pay a walk over the cells, once per record they retire.
//
// A thread owns exactly one cell (linked on its first use, unlinked when the thread ends), so it protects one
// record at a time: a reader clears its cell before it protects another record, and never calls into code that
// may protect one while its own record is in use.
//
// Protocol (the classic one): the reader stores the pointer in its cell (sequentially consistent) and loads the
// source again; only when the source still holds the same pointer is the record safe until the cell is cleared.
// The writer replaces the pointer at the source, issues a sequentially consistent fence and then reads every
// cell: a reader whose store came first is seen, one whose store came later reloads the replaced source and
// retries.

#include <atomic>
#include <cstddef>
#include <vector>

namespace velmora::async {

struct HazardCell {
  std::atomic<const void*> protected_record{nullptr};
  HazardCell* next = nullptr;  // the registry's list, changed under its lock
  bool linked = false;         // in the registry; read and written by the owning thread only
};

// The calling thread's cell lives in its thread-local block, next to other per-thread data a packet's path
// touches anyway (a cell on a heap line of its own would cost a cold miss per packet). It is linked into the
// registry on the thread's first use and unlinked when the thread ends.
extern constinit thread_local HazardCell t_hazard_cell;
// Links the calling thread's cell on its first use (a thread that already ended its thread-local storage gets
// a cell of its own that stays linked).
HazardCell& link_this_thread_hazard_cell();

// The calling thread's cell.
inline HazardCell& this_thread_hazard_cell() {
  return t_hazard_cell.linked ? t_hazard_cell : link_this_thread_hazard_cell();
}

// True when some thread's cell names `record`. Call after a sequentially consistent fence that follows the
// record's removal from every source. Takes the registry's lock (a leaf: nothing else is locked under it).
bool hazard_protects(const void* record);

// Protects the record `source` points at and answers it (nullptr: nothing to protect, the cell is cleared).
template <class T>
const T* protect_record(HazardCell& cell, const std::atomic<const T*>& source) {
  const T* record = source.load(std::memory_order_acquire);
  for (;;) {
    cell.protected_record.store(record, std::memory_order_seq_cst);
    const T* again = source.load(std::memory_order_seq_cst);
    if (again == record) return record;
    record = again;
  }
}

inline void clear_hazard(HazardCell& cell) { cell.protected_record.store(nullptr, std::memory_order_release); }

// Clears the cell when the scope ends.
class HazardRelease {
 public:
  explicit HazardRelease(HazardCell& cell) : cell_(cell) {}
  ~HazardRelease() { clear_hazard(cell_); }
  HazardRelease(const HazardRelease&) = delete;
  HazardRelease& operator=(const HazardRelease&) = delete;

 private:
  HazardCell& cell_;
};

// Records taken out of every source, each freed once no cell names it. Not thread-safe: its owner serialises the
// writers (who are also the only ones to retire records).
template <class T>
class RetiredRecords {
 public:
  RetiredRecords() = default;
  // Whoever destroys the list knows no reader is left.
  ~RetiredRecords() {
    for (const T* record : records_) delete record;
  }
  RetiredRecords(const RetiredRecords&) = delete;
  RetiredRecords& operator=(const RetiredRecords&) = delete;

  // Takes `record` (already replaced at its source; nullptr is ignored) and frees every retired record no cell
  // names any more.
  void retire(const T* record) {
    if (record != nullptr) records_.push_back(record);
    // A reader that protected a record before this fence is seen below; one that protects it later finds its
    // source changed and takes the current record instead.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::erase_if(records_, [](const T* r) {
      if (hazard_protects(r)) return false;
      delete r;
      return true;
    });
  }
  std::size_t pending() const { return records_.size(); }

 private:
  std::vector<const T*> records_;
};

}  // namespace velmora::async
