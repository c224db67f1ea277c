// The entry point of kzmem32.dll, before the C runtime's own (which runs the
// image's constructors, then DllMain, and at detach DllMain, then the
// image's destructors and exit functions). At process termination the
// runtime's detach would take the C library's locks to run the exit
// functions, and a thread the system has already ended may hold one of them
// (it was in malloc, say): the process would hang for ever. There, as at
// DllMain's detach, nothing is done; the system takes everything back.
//
// An unload by FreeLibrary also gives back what the thread runtime linked
// into the image (POSIX threads over Windows' own) keeps for itself. The
// first time any of its code asks which thread it runs on (a once, a
// thread-specific key, a cleanup handler: the C++ runtime's guard of local
// statics, its per-thread exception state, and on 32-bit x86 the
// registration of the image's unwind tables at every load) it takes one
// thread-local index of the process, and keeps in it, for each such thread,
// a record holding two handles (an event and the thread's own). A thread's
// record goes back when that thread exits while the image is loaded; the
// index never does. Each load would keep one of the process's 1,088 indices
// for good, and the unloading thread's two handles: a process that loads
// and unloads the DLL a thousand times would have none left.
// So every index the image's code takes goes through takeIndex below, which
// notes it (the linker routes the image's import of TlsAlloc there; only the
// thread runtime takes indices), and once the C runtime's own detach has
// run, the unloading thread's record goes back through the thread runtime's
// own exit notification and the noted indices are freed. No code of the
// image runs after that, and freeing an index clears its value in every
// thread. Records of other threads still alive at the unload would stay
// behind, so the library's own code never makes one: its per-thread state is
// in fiber-local storage of its own and its one-time state is made without
// the runtime's guard (platform/once.h). What is left is a thread that loaded
// the 32-bit DLL and outlives its unload, or one that an exception inside
// the image went through (an allocation refused in the middle of a
// container's growth).
// Linked into the DLL only, which names it as its entry.
#include <windows.h>

#include <array>
#include <atomic>

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

// The thread runtime's notification for its threads, from the image's list
// of thread-local storage callbacks.
extern "C" const PIMAGE_TLS_CALLBACK __xl_f;

namespace {

using TakeIndex = DWORD(WINAPI *)();

// Room for every index the image's code may take; the thread runtime takes
// one. Each slot holds an index plus one, 0 when free.
constexpr std::size_t kNotedIndices = 8;
constinit std::array<std::atomic<DWORD>, kNotedIndices> noted{};

}  // namespace

// The linker's names for the import's own pointer (real) and for ours (wrap),
// which the image's calls of TlsAlloc read instead: -Wl,--wrap of the
// import's pointer. On 32-bit x86 the names carry the leading underscore of
// C symbols there and the decoration of a __stdcall function.
#if defined(__i386__)
#define KZ_IMPORT_NAME(prefix) "_" prefix "_imp__TlsAlloc@0"
#else
#define KZ_IMPORT_NAME(prefix) prefix "__imp_TlsAlloc"
#endif
extern "C" const TakeIndex systemTakeIndex __asm__(KZ_IMPORT_NAME("__real_"));

namespace {

DWORD WINAPI takeIndex() {
  const DWORD index = systemTakeIndex();
  if (index == TLS_OUT_OF_INDEXES) return index;
  for (std::atomic<DWORD> &slot : noted) {
    DWORD empty = 0;
    if (slot.compare_exchange_strong(empty, index + 1, std::memory_order_acq_rel)) break;
  }
  return index;
}

void releaseThreadRuntime(HANDLE instance) noexcept {
  __xl_f(instance, DLL_THREAD_DETACH, nullptr);
  for (std::atomic<DWORD> &slot : noted) {
    const DWORD entry = slot.exchange(0, std::memory_order_acq_rel);
    if (entry != 0) TlsFree(entry - 1);
  }
}

}  // namespace

extern "C" const TakeIndex imageTakeIndex __asm__(KZ_IMPORT_NAME("__wrap_"));
extern "C" const TakeIndex imageTakeIndex = &takeIndex;

extern "C" BOOL WINAPI kzDllEntry(HANDLE instance, DWORD reason, LPVOID reserved) {
  if (reason != DLL_PROCESS_DETACH) return DllMainCRTStartup(instance, reason, reserved);
  if (reserved != nullptr) return TRUE;
  const BOOL result = DllMainCRTStartup(instance, reason, reserved);
  releaseThreadRuntime(instance);
  return result;
}
