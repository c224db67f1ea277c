// The entry point of kzmem32.dll, before the C runtime's own (which runs the
// image's constructors, then DllMain, and at detach DllMain, then the
// image's destructors and exit functions). At process termination the
// runtime's detach would take the C library's locks to run the exit
// functions, and a thread the system has already ended may hold one of them
// (it was in malloc, say): the process would hang for ever. There, as at
// DllMain's detach, nothing is done; the system takes everything back.
// Linked into the DLL only, which names it as its entry.
#include <windows.h>

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI kzDllEntry(HANDLE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) return TRUE;
  return DllMainCRTStartup(instance, reason, reserved);
}
