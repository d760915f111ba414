// qhandles: the one owner of each kind of handle the C interface hands out (database, note, memory block,
// collection): closed when its owner goes, on every path, moved but never copied; and the lock of a memory
// block's bytes. C++ only.
//
//   quillo::DbHandle db;
//   if (QSTATUS st = QSFDbOpen(path, db.put())) return st;
//   quillo::MemHandle table;
//   if (QSTATUS st = IDCreateTable(4, table.put())) return st;  // both closed on every return below
#pragma once
#include <quillo/nquillo.h>

#include <type_traits>

namespace quillo {

// Owns one handle and closes it with Close; a handle of 0 is none.
template <auto Close>
class Handle {
 public:
  Handle() = default;
  // Takes over h (0: none).
  explicit Handle(QHANDLE h) : h_(h) {}
  ~Handle() { close(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // The handle held (0: none); it stays owned.
  QHANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != 0; }
  // The slot an open call fills (`QSFNoteOpen(db, id, 0, note.put())`); a handle held is closed first.
  QHANDLE* put() {
    close();
    return &h_;
  }
  // Closes the handle held now; returns the close call's status (0 when none was held, or when the call
  // returns none). The owner holds none afterwards, also when the close failed.
  QSTATUS close() {
    const QHANDLE h = release();
    if (!h) return 0;
    if constexpr (std::is_void_v<decltype(Close(h))>) {
      Close(h);
      return 0;
    } else {
      return Close(h);
    }
  }
  // Closes the handle held and takes h.
  void reset(QHANDLE h = 0) {
    close();
    h_ = h;
  }
  // Gives the handle up without closing it: the caller owns it.
  QHANDLE release() {
    const QHANDLE h = h_;
    h_ = 0;
    return h;
  }

 private:
  QHANDLE h_ = 0;
};

// A database closed with qcDbClose. Databases have two closes that the API monitor tells apart (event 2
// "DbClose" here, event 1 "DbCloseSession" for DbSessionHandle); a caller keeps the one its records show.
using DbHandle = Handle<&qcDbClose>;
// A database closed with QSFDbClose, as the object interface closes its own.
using DbSessionHandle = Handle<&QSFDbClose>;
using NoteHandle = Handle<&QSFnoteClose>;
// A memory block, and whatever the platform keeps in one: a compiled formula, an ID table, the entries a
// search, a collection read or a call such as QSFDbGetUserActivity hands back.
using MemHandle = Handle<&qcMemFree>;
using CollectionHandle = Handle<&qcCollectionClose>;

// A memory block's bytes, locked for as long as the lock lives (declare it after the block's owner, so that
// it is unlocked before the block is freed). A null handle gives no bytes and nothing to unlock.
class MemLock {
 public:
  explicit MemLock(QMEMHANDLE h) : h_(h), p_(h ? qcMemLock(h) : nullptr) {}
  ~MemLock() {
    if (p_) qcMemUnlock(h_);
  }
  MemLock(const MemLock&) = delete;
  MemLock& operator=(const MemLock&) = delete;

  // The block's first byte; null for a null handle or a block the platform does not know.
  void* get() const { return p_; }
  template <class T>
  const T* as() const {
    return static_cast<const T*>(p_);
  }

 private:
  QMEMHANDLE h_;
  void* p_;
};

}  // namespace quillo
