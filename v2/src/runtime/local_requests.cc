#include "v2/src/runtime/local_requests.h"

#include <string.h>

#include <bit>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/tavrin_commons.h"
#include "v2/src/host/alloc.h"

namespace {

using tavrin::v2::LibraryAllocator;

// Ids come from the library's allocator, so that an allocation failure can
// be provoked like any other.
using Text = std::basic_string<char, std::char_traits<char>, LibraryAllocator<char>>;

// Looks ids up by view, without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

constexpr uint32_t kNone = UINT32_MAX;
// One expiry list per power of two of nanoseconds left when an entry joins
// it: a list's entries fall due in nearly the order they joined.
constexpr unsigned kLists = 64;

std::string_view view_of(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

// One name set of one id.
struct Entry {
  const Text* id = nullptr;  // the key of its id; null while the slot is free
  Text source;
  Text reply_to;
  uint64_t count = 0;        // requests it stands for
  uint64_t deadline_ns = 0;  // the latest of theirs
  // When the entry's place in its expiry list falls due: its deadline when
  // it joined the list, before later requests moved the deadline on.
  uint64_t due_ns = 0;
  uint32_t id_next = kNone;  // the id's next name set; the next free slot while free
  uint32_t prev = kNone;     // neighbours in the expiry list
  uint32_t next = kNone;
  uint32_t list = 0;
};

bool addresses(const Entry& entry, std::string_view target) {
  if (entry.source.empty() && entry.reply_to.empty()) return true;
  return (!entry.source.empty() && entry.source == target) || (!entry.reply_to.empty() && entry.reply_to == target);
}

// Whether one answer could address both the entry's requests and a request
// named `source` and `reply_to`.
bool shares_an_answer(const Entry& entry, std::string_view source, std::string_view reply_to) {
  if (source.empty() && reply_to.empty()) return true;
  return (!source.empty() && addresses(entry, source)) || (!reply_to.empty() && addresses(entry, reply_to));
}

}  // namespace

struct tavrin_v2_local_requests_t {
  explicit tavrin_v2_local_requests_t(tavrin_v2_local_requests_clock_t c) : clock(c) {
    for (unsigned i = 0; i < kLists; ++i) head[i] = tail[i] = kNone;
  }

  using Ids = std::unordered_map<Text, uint32_t, TextHash, TextEqual,
                                 LibraryAllocator<std::pair<const Text, uint32_t>>>;

  tavrin_v2_local_requests_clock_t clock;
  Ids ids;  // id -> its first name set
  std::vector<Entry, LibraryAllocator<Entry>> slots;
  uint32_t free_slot = kNone;
  size_t live = 0;
  uint32_t head[kLists];
  uint32_t tail[kLists];
  uint64_t lists_used = 0;  // bit k: list k is not empty

  bool now(uint64_t* out) { return clock(out) == 0; }

  // Appends the entry to the list of the time it has left.
  void join_list(uint32_t s, uint64_t now_ns) {
    Entry& e = slots[s];
    const uint64_t left = e.deadline_ns > now_ns ? e.deadline_ns - now_ns : 1;
    const unsigned k = 63u - static_cast<unsigned>(std::countl_zero(left));
    e.due_ns = e.deadline_ns;
    e.list = k;
    e.prev = tail[k];
    e.next = kNone;
    if (tail[k] != kNone) {
      slots[tail[k]].next = s;
    } else {
      head[k] = s;
      lists_used |= uint64_t{1} << k;
    }
    tail[k] = s;
  }

  void leave_list(uint32_t s) {
    Entry& e = slots[s];
    const unsigned k = e.list;
    if (e.prev != kNone) {
      slots[e.prev].next = e.next;
    } else {
      head[k] = e.next;
    }
    if (e.next != kNone) {
      slots[e.next].prev = e.prev;
    } else {
      tail[k] = e.prev;
    }
    if (head[k] == kNone) lists_used &= ~(uint64_t{1} << k);
    e.prev = e.next = kNone;
  }

  // Ends the entry in slot `s`: out of its list and its id's chain (the id
  // goes with its last name set), and the slot freed.
  void end(uint32_t s) {
    leave_list(s);
    Entry& e = slots[s];
    auto it = ids.find(std::string_view(*e.id));
    if (it->second == s) {
      it->second = e.id_next;
    } else {
      uint32_t p = it->second;
      while (slots[p].id_next != s) p = slots[p].id_next;
      slots[p].id_next = e.id_next;
    }
    if (it->second == kNone) ids.erase(it);
    e.id = nullptr;
    e.source.clear();
    e.reply_to.clear();
    e.count = 0;
    e.id_next = free_slot;
    free_slot = s;
    --live;
  }

  // Lets go of entries whose place in their list fell due: ended when their
  // deadline passed, else moved to the list of the time they have left.
  // Each step ends an entry or follows a request that moved its deadline,
  // so the work is paid for by the requests that made it.
  void prune(uint64_t now_ns) {
    for (uint64_t pending = lists_used; pending != 0; pending &= pending - 1) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(pending));
      while (head[k] != kNone && slots[head[k]].due_ns <= now_ns) {
        const uint32_t s = head[k];
        if (slots[s].deadline_ns <= now_ns) {
          end(s);
        } else {
          leave_list(s);
          join_list(s, now_ns);
        }
      }
    }
  }

  uint32_t first_of(std::string_view id) const {
    auto it = ids.find(id);
    return it != ids.end() ? it->second : kNone;
  }

  uint32_t take_slot() {
    if (free_slot != kNone) {
      const uint32_t s = free_slot;
      free_slot = slots[s].id_next;
      return s;
    }
    slots.emplace_back();
    return static_cast<uint32_t>(slots.size() - 1);
  }

  void give_back_slot(uint32_t s) {
    slots[s].id_next = free_slot;
    free_slot = s;
  }

  tavrin_v2_status_t record(std::string_view id, std::string_view source, std::string_view reply_to,
                            uint32_t timeout_ms) {
    uint64_t now_ns = 0;
    if (!now(&now_ns)) return TAVRIN_V2_STATUS_IO;
    prune(now_ns);
    const uint64_t deadline = tavrin_commons_deadline_after_ms(now_ns, timeout_ms);
    Ids::iterator it = ids.find(id);
    if (it != ids.end()) {
      for (uint32_t s = it->second; s != kNone; s = slots[s].id_next) {
        Entry& e = slots[s];
        if (e.source == source && e.reply_to == reply_to) {
          ++e.count;
          if (deadline > e.deadline_ns) e.deadline_ns = deadline;
          return TAVRIN_V2_STATUS_OK;
        }
      }
    }
    const bool new_id = it == ids.end();
    uint32_t s = kNone;
    try {
      if (new_id) it = ids.emplace(Text(id), kNone).first;
      s = take_slot();
      Entry& e = slots[s];
      e.source.assign(source);
      e.reply_to.assign(reply_to);
    } catch (const std::bad_alloc&) {
      if (s != kNone) {
        slots[s].source.clear();
        give_back_slot(s);
      }
      if (new_id && it != ids.end()) ids.erase(it);
      return TAVRIN_V2_STATUS_NOMEM;
    }
    Entry& e = slots[s];
    e.id = &it->first;
    e.count = 1;
    e.deadline_ns = deadline;
    e.id_next = it->second;
    it->second = s;
    join_list(s, now_ns);
    ++live;
    return TAVRIN_V2_STATUS_OK;
  }

  void withdraw(std::string_view id, std::string_view source, std::string_view reply_to) {
    for (uint32_t s = first_of(id); s != kNone; s = slots[s].id_next) {
      Entry& e = slots[s];
      if (e.source == source && e.reply_to == reply_to) {
        if (--e.count == 0) end(s);
        return;
      }
    }
  }

  int take_answer(std::string_view id, std::string_view target) {
    uint64_t now_ns = 0;
    bool have_now = false;
    for (uint32_t s = first_of(id), next = kNone; s != kNone; s = next) {
      next = slots[s].id_next;
      if (!addresses(slots[s], target)) continue;
      // Without a clock nothing counts as expired: the answer ends the entry
      // it addresses either way.
      if (!have_now) have_now = now(&now_ns);
      if (have_now && slots[s].deadline_ns <= now_ns) {
        end(s);
        continue;
      }
      if (--slots[s].count == 0) end(s);
      return 1;
    }
    return 0;
  }

  int collides(std::string_view id, std::string_view source, std::string_view reply_to) {
    uint32_t s = first_of(id);
    if (s == kNone) return 0;
    // Without a clock every entry still counts: refusing is the safe side.
    uint64_t now_ns = 0;
    const bool have_now = now(&now_ns);
    for (uint32_t next = kNone; s != kNone; s = next) {
      next = slots[s].id_next;
      if (have_now && slots[s].deadline_ns <= now_ns) {
        end(s);
        continue;
      }
      if (shares_an_answer(slots[s], source, reply_to)) return 1;
    }
    return 0;
  }
};

extern "C" {

tavrin_v2_local_requests_t* tavrin_v2_local_requests_create(tavrin_v2_local_requests_clock_t clock) {
  void* memory = tavrin_v2_alloc(sizeof(tavrin_v2_local_requests_t));
  if (memory == nullptr) return nullptr;
  return new (memory) tavrin_v2_local_requests_t(clock != nullptr ? clock : tavrin_commons_monotonic_now_ns);
}

void tavrin_v2_local_requests_destroy(tavrin_v2_local_requests_t* record) {
  if (record == nullptr) return;
  record->~tavrin_v2_local_requests_t();
  tavrin_v2_free(record);
}

tavrin_v2_status_t tavrin_v2_local_requests_record(tavrin_v2_local_requests_t* record, const char* id,
                                                   const char* source, const char* reply_to, uint32_t timeout_ms) {
  if (record == nullptr || id == nullptr || id[0] == '\0') return TAVRIN_V2_STATUS_INVALID_ARG;
  return record->record(id, view_of(source), view_of(reply_to), timeout_ms);
}

void tavrin_v2_local_requests_withdraw(tavrin_v2_local_requests_t* record, const char* id, const char* source,
                                       const char* reply_to) {
  if (record == nullptr || id == nullptr) return;
  record->withdraw(id, view_of(source), view_of(reply_to));
}

int tavrin_v2_local_requests_take_answer(tavrin_v2_local_requests_t* record, const char* correlation_id,
                                         const char* target) {
  if (record == nullptr || record->live == 0 || correlation_id == nullptr || target == nullptr) return 0;
  return record->take_answer(correlation_id, target);
}

int tavrin_v2_local_requests_collides(tavrin_v2_local_requests_t* record, const char* id, const char* source,
                                      const char* reply_to) {
  if (record == nullptr || record->live == 0 || id == nullptr) return 0;
  return record->collides(id, view_of(source), view_of(reply_to));
}

size_t tavrin_v2_local_requests_entries(const tavrin_v2_local_requests_t* record) {
  return record != nullptr ? record->live : 0;
}

}  // extern "C"
