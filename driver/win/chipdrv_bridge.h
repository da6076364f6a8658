/* The seam between the kernel shell (C, with the kernel's headers) and the driver's portable
 * core (freestanding C++, without them). The shell owns every kernel object; the core reaches
 * them only through the TcmOs* functions, and the shell reaches the core only through TcmCore*.
 * Statuses are NTSTATUS values; `os` is the shell's device extension. */
#ifndef CHIPDRV_BRIDGE_H
#define CHIPDRV_BRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the core, for the shell ---- */
unsigned long long TcmCoreStorageSize(void);
unsigned long long TcmCoreRequestSize(void);
/* Builds the core in `storage` (TcmCoreStorageSize bytes, 8-aligned) and returns it. */
void* TcmCoreCreate(void* storage, void* os);
void TcmCoreProbe(void* core);
int TcmCoreStartWorker(void* core);
void TcmCoreReadChipTimings(void* core);
/* Dispatches one device request; `request` is TcmCoreRequestSize bytes that the shell keeps
 * until the request completes. STATUS_PENDING: completed later through TcmOsComplete.
 * Otherwise the request is complete with *information bytes. */
unsigned int TcmCoreDeviceControl(void* core, void* request, unsigned int code, void* buffer,
                                  unsigned int inputLength, unsigned int outputLength, int callerIsAdmin,
                                  void* irp, unsigned int* information);
void TcmCoreCancel(void* core, void* request);
void TcmCorePower(void* core, unsigned int systemState);
/* Non-zero when the worker has ended and the register window may be unmapped. */
int TcmCoreRemove(void* core, unsigned long long limit100ns);

/* ---- the kernel, for the core ---- */
void TcmOsAcquireQueueLock(void* os);
void TcmOsReleaseQueueLock(void* os);
void TcmOsAcquireChipLock(void* os);
void TcmOsReleaseChipLock(void* os);
void TcmOsSignalWorker(void* os);
void TcmOsWaitForWork(void* os);
int TcmOsStartWorker(void* os, void (*entry)(void*), void* context);
int TcmOsWaitWorkerExit(void* os, unsigned long long limit100ns);
void TcmOsDelay(unsigned int units);
unsigned long long TcmOsNow(void);
int TcmOsArmCancel(void* irp);
int TcmOsDisarmCancel(void* irp);
void TcmOsComplete(void* os, void* irp, void* request, unsigned int status, unsigned int information);
void TcmOsDebugPrint(const char* text);
unsigned int TcmOsReadRegister(void* os, unsigned int offset, unsigned int width);
void TcmOsWriteRegister(void* os, unsigned int offset, unsigned int width, unsigned int value);
void TcmOsHalt(void);

#ifdef __cplusplus
}
#endif

#endif
