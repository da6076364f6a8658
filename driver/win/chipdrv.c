/* Chipdrv: the kernel shell of the chip's driver. It owns the device, its names and interface,
 * the mapped register window and every kernel object (locks, semaphore, worker thread, remove
 * lock), routes requests to the portable core and lends the core the kernel's services through
 * the TcmOs* functions. Everything the driver decides is in the core. */
#include <ntifs.h>

#include "chipdrv_bridge.h"

/* Tag for the per-request allocations and for the remove lock. */
#define TCM_POOL_TAG 0x206D6354 /* 'TcM ' */
/* Physical base and length of the register window that ProbeGenericTcm maps; register offsets from
   the core are added to the mapped base as given. */
#define TCM_WINDOW_BASE 0xFED40000ull
#define TCM_WINDOW_SIZE 0x5000u
/* The worker thread sets this priority on itself before running the core's loop. */
#define TCM_WORKER_PRIORITY 16
/* Passed to TcmCoreRemove; if the worker has not ended within it, removal leaves the extension and
   window in place. */
#define TCM_WORKER_STOP_LIMIT 100000000ull /* 10 s in 100-ns units */

/* {C686CFB3-0521-4A73-9DE4-E259F836E6FB} */
static const GUID GUID_HALDENTCM = {0xC686CFB3, 0x0521, 0x4A73, {0x9D, 0xE4, 0xE2, 0x59, 0xF8, 0x36, 0xE6, 0xFB}};

static UNICODE_STRING g_deviceName = RTL_CONSTANT_STRING(L"\\Device\\TCM");
static UNICODE_STRING g_linkName = RTL_CONSTANT_STRING(L"\\DosDevices\\TCM");

/* Device extension, allocated by IoCreateDevice with the core's storage appended; it is the os
   pointer every TcmOs* function receives. */
typedef struct TCM_EXTENSION {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT lower;
  PUCHAR window;
  ULONG windowSize;
  /* Set by a successful probe and cleared at removal; power and system-control requests reach the
     core or the lower driver only while it is TRUE. */
  BOOLEAN active;
  BOOLEAN linkCreated;
  UNICODE_STRING interfaceName;
  KSPIN_LOCK queueLock;
  /* IRQL saved by TcmOsAcquireQueueLock for the matching release; a single field is enough because
     only the spin lock's holder writes it. */
  KIRQL queueIrql;
  KEVENT chipLock; /* synchronization event used as a lock: one command in the FIFO */
  KSEMAPHORE semaphore;
  /* Referenced thread object, or NULL when the reference could not be taken; TcmOsWaitWorkerExit
     then reports the worker as not ended. */
  PKTHREAD worker;
  void (*workerEntry)(void*);
  void* workerContext;
  /* Each device-control request holds it from dispatch until it is completed, either in
     DispatchDeviceControl or in TcmOsComplete. */
  IO_REMOVE_LOCK removeLock;
  void* core;
  /* ULONGLONG elements give the core's storage 8-byte alignment for the placement construction in
     TcmCoreCreate. */
  ULONGLONG coreStorage[]; /* TcmCoreStorageSize() bytes */
} TCM_EXTENSION;

static DRIVER_ADD_DEVICE AddDevice;
static DRIVER_UNLOAD DriverUnload;
static DRIVER_DISPATCH DispatchCreate;
static DRIVER_DISPATCH DispatchClose;
static DRIVER_DISPATCH DispatchDeviceControl;
static DRIVER_DISPATCH DispatchPnp;
static DRIVER_DISPATCH DispatchPower;
static DRIVER_DISPATCH DispatchSystemControl;
static DRIVER_CANCEL CancelQueuedRequest;
static KSTART_ROUTINE TcmWorkerThread;
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

/* ---- kernel services for the core ------------------------------------------------------------ */

void TcmOsAcquireQueueLock(void* os) {
  TCM_EXTENSION* ext = os;
  KIRQL irql;
  KeAcquireSpinLock(&ext->queueLock, &irql);
  ext->queueIrql = irql;
}

void TcmOsReleaseQueueLock(void* os) {
  TCM_EXTENSION* ext = os;
  KeReleaseSpinLock(&ext->queueLock, ext->queueIrql);
}

void TcmOsAcquireChipLock(void* os) {
  TCM_EXTENSION* ext = os;
  /* The wait takes the event and resets it; a second caller blocks until TcmOsReleaseChipLock sets
     it again. AddDevice creates it signalled, so it starts free. */
  KeWaitForSingleObject(&ext->chipLock, Executive, KernelMode, FALSE, NULL);
}

void TcmOsReleaseChipLock(void* os) {
  TCM_EXTENSION* ext = os;
  KeSetEvent(&ext->chipLock, IO_NO_INCREMENT, FALSE);
}

void TcmOsSignalWorker(void* os) {
  TCM_EXTENSION* ext = os;
  /* Each signal adds one count and each TcmOsWaitForWork consumes one, so the worker wakes once
     per signal, even if signals arrive while it is busy. */
  KeReleaseSemaphore(&ext->semaphore, IO_NO_INCREMENT, 1, FALSE);
}

void TcmOsWaitForWork(void* os) {
  TCM_EXTENSION* ext = os;
  KeWaitForSingleObject(&ext->semaphore, Executive, KernelMode, FALSE, NULL);
}

static VOID NTAPI TcmWorkerThread(PVOID context) {
  TCM_EXTENSION* ext = context;
  KeSetPriorityThread(KeGetCurrentThread(), TCM_WORKER_PRIORITY);
  /* Runs the core's worker loop; the thread terminates as soon as that function returns. */
  ext->workerEntry(ext->workerContext);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

int TcmOsStartWorker(void* os, void (*entry)(void*), void* context) {
  TCM_EXTENSION* ext = os;
  HANDLE thread;
  ext->workerEntry = entry;
  ext->workerContext = context;
  /* On failure nothing is started and 0 is returned; entry and context are stored first because
     the new thread reads them at once. */
  if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, TcmWorkerThread, ext))) return 0;
  /* Removal waits on the thread object itself: the thread has ended, not merely said so. */
  NTSTATUS status = ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, (PVOID*)&ext->worker, NULL);
  /* The handle is closed at once; the thread object stays valid through the reference taken above. */
  ZwClose(thread);
  if (!NT_SUCCESS(status)) ext->worker = NULL;
  return 1;
}

int TcmOsWaitWorkerExit(void* os, unsigned long long limit100ns) {
  TCM_EXTENSION* ext = os;
  LARGE_INTEGER timeout;
  if (!ext->worker) return 0;
  /* A negative value makes the timeout relative, in 100-ns units: the removal limit 100000000
     becomes -100000000, ten seconds. */
  timeout.QuadPart = -(LONGLONG)limit100ns;
  /* On timeout, the reference is kept and 0 is returned, so a later call can wait on the same
     thread again. */
  if (KeWaitForSingleObject(ext->worker, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) return 0;
  ObDereferenceObject(ext->worker);
  ext->worker = NULL;
  return 1;
}

void TcmOsDelay(unsigned int units) {
  LARGE_INTEGER interval;
  /* Also a relative interval in 100-ns units: 10000 units wait one millisecond. */
  interval.QuadPart = -(LONGLONG)units;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

/* Interrupt time counts in 100-ns units, the same unit as TcmOsDelay and the wait limits. */
unsigned long long TcmOsNow(void) { return KeQueryInterruptTime(); }

int TcmOsArmCancel(void* irp) {
  PIRP request = irp;
  /* The IRP is marked pending before the cancel routine is set, because the dispatch routine will
     return STATUS_PENDING for it. */
  IoMarkIrpPending(request);
  IoSetCancelRoutine(request, CancelQueuedRequest);
  /* If cancellation came first and this call takes the routine back, CancelQueuedRequest will
     never run, so 0 tells the core to finish the request itself. If the routine was already taken,
     it will run, so 1 is returned. */
  if (request->Cancel && IoSetCancelRoutine(request, NULL) != NULL) return 0; /* cancelled already: ours */
  return 1;
}

/* Nonzero only when the routine was still set: the cancel routine can no longer run and the caller
   owns the completion. */
int TcmOsDisarmCancel(void* irp) { return IoSetCancelRoutine((PIRP)irp, NULL) != NULL; }

void TcmOsComplete(void* os, void* irp, void* request, unsigned int status, unsigned int information) {
  TCM_EXTENSION* ext = os;
  PIRP done = irp;
  done->IoStatus.Status = (NTSTATUS)status;
  done->IoStatus.Information = information;
  /* The core's request is freed before completing, since status and information arrive here as
     values. */
  ExFreePoolWithTag(request, TCM_POOL_TAG);
  IoCompleteRequest(done, IO_NO_INCREMENT);
  /* Released last, so removal's IoReleaseRemoveLockAndWait cannot return while a completion is
     still in progress. */
  IoReleaseRemoveLock(&ext->removeLock, done);
}

void TcmOsDebugPrint(const char* text) { DbgPrint("%s", text); }

unsigned int TcmOsReadRegister(void* os, unsigned int offset, unsigned int width) {
  TCM_EXTENSION* ext = os;
  PUCHAR at = ext->window + offset;
  /* Widths 1 and 2 use byte and 16-bit accesses; any other width is treated as a 32-bit access. */
  switch (width) {
    case 1: return READ_REGISTER_UCHAR(at);
    case 2: return READ_REGISTER_USHORT((PUSHORT)at);
    default: return READ_REGISTER_ULONG((PULONG)at);
  }
}

void TcmOsWriteRegister(void* os, unsigned int offset, unsigned int width, unsigned int value) {
  TCM_EXTENSION* ext = os;
  PUCHAR at = ext->window + offset;
  switch (width) {
    case 1: WRITE_REGISTER_UCHAR(at, (UCHAR)value); break;
    case 2: WRITE_REGISTER_USHORT((PUSHORT)at, (USHORT)value); break;
    default: WRITE_REGISTER_ULONG((PULONG)at, value); break;
  }
}

void TcmOsHalt(void) { KeBugCheckEx(0xDEADDEAD, 0, 0, 0, 0); }

/* ---- requests --------------------------------------------------------------------------------- */

static NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static VOID NTAPI CancelQueuedRequest(PDEVICE_OBJECT device, PIRP irp) {
  TCM_EXTENSION* ext = device->DeviceExtension;
  /* The cancel spin lock is released first, then the core is given the request that
     DispatchDeviceControl stored in DriverContext[0]. */
  IoReleaseCancelSpinLock(irp->CancelIrql);
  TcmCoreCancel(ext->core, irp->Tail.Overlay.DriverContext[0]);
}

/* Administrators (and kernel callers) may use the register requests and localities 1-4; the
 * decision is taken when the handle is opened and kept with the file object. */
static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  /* Kernel-mode requestors count as administrators without a token check. */
  BOOLEAN admin = irp->RequestorMode == KernelMode;
  PIO_SECURITY_CONTEXT security = sl->Parameters.Create.SecurityContext;
  if (!admin && security && security->AccessState) {
    PSECURITY_SUBJECT_CONTEXT subject = &security->AccessState->SubjectSecurityContext;
    SeLockSubjectContext(subject);
    admin = SeTokenIsAdmin(SeQuerySubjectContextToken(subject));
    SeUnlockSubjectContext(subject);
  }
  /* FsContext2 keeps 1 or 0 for the handle's life and is read by DispatchDeviceControl for each
     request. */
  if (sl->FileObject) sl->FileObject->FsContext2 = (PVOID)(ULONG_PTR)(admin ? 1 : 0);
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT device, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS, 0); }

static NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  TCM_EXTENSION* ext = device->DeviceExtension;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  /* Fails once removal has started, so no new request reaches the core during or after removal. */
  NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);

  /* Sized by the core; freed here if the request finishes at once, otherwise by TcmOsComplete. */
  void* request = ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)TcmCoreRequestSize(), TCM_POOL_TAG);
  if (!request) {
    CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    IoReleaseRemoveLock(&ext->removeLock, irp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  /* Stored so CancelQueuedRequest can find the core's request from the IRP alone. */
  irp->Tail.Overlay.DriverContext[0] = request;
  /* The low two bits of a control code give its transfer method; only buffered codes pass the
     system buffer, and for the others the core receives NULL and zero lengths. */
  BOOLEAN buffered = (code & 3) == METHOD_BUFFERED;
  BOOLEAN admin = irp->RequestorMode == KernelMode || (sl->FileObject && sl->FileObject->FsContext2);
  unsigned int information = 0;
  status = (NTSTATUS)TcmCoreDeviceControl(ext->core, request, code, buffered ? irp->AssociatedIrp.SystemBuffer : NULL,
                                          sl->Parameters.DeviceIoControl.InputBufferLength,
                                          sl->Parameters.DeviceIoControl.OutputBufferLength, admin, irp, &information);
  /* For a pending result, the request memory, the IRP and its remove-lock hold all pass to the
     core, so none is touched here. */
  if (status == STATUS_PENDING) return STATUS_PENDING; /* the core completes it */
  ExFreePoolWithTag(request, TCM_POOL_TAG);
  CompleteIrp(irp, status, information);
  IoReleaseRemoveLock(&ext->removeLock, irp);
  return status;
}

static NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
  TCM_EXTENSION* ext = device->DeviceExtension;
  /* Before a probe succeeds or after removal, the request is completed here instead of being
     forwarded. */
  if (!ext->active) return CompleteIrp(irp, STATUS_SUCCESS, 0);
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

/* Set-power and query-power for a system state: the core decides what the chip is sent. Device
 * power requests carry device states, which are not system states, and are only passed on. */
static NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  TCM_EXTENSION* ext = device->DeviceExtension;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  irp->IoStatus.Information = 0;
  /* Only system-state set and query requests reach the core, and only while the device is active;
     every power IRP is then passed down unchanged. */
  if ((sl->MinorFunction == IRP_MN_SET_POWER || sl->MinorFunction == IRP_MN_QUERY_POWER) &&
      sl->Parameters.Power.Type == SystemPowerState && ext->active) {
    TcmCorePower(ext->core, (unsigned int)sl->Parameters.Power.State.SystemState);
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->lower, irp);
}

/* ---- device ----------------------------------------------------------------------------------- */

static void UnmapRegisters(TCM_EXTENSION* ext) {
  /* Safe to call again: the pointer is cleared, so a second call does nothing. */
  if (ext->window) MmUnmapIoSpace(ext->window, ext->windowSize);
  ext->window = NULL;
}

static NTSTATUS ProbeGenericTcm(TCM_EXTENSION* ext) {
  PHYSICAL_ADDRESS base;
  base.QuadPart = (LONGLONG)TCM_WINDOW_BASE;
  ext->window = MmMapIoSpace(base, TCM_WINDOW_SIZE, MmNonCached);
  /* A failed mapping rejects this probe; AddDevice then tries the next table entry. */
  if (!ext->window) return STATUS_NO_SUCH_DEVICE;
  ext->windowSize = TCM_WINDOW_SIZE;
  TcmCoreProbe(ext->core);
  ext->active = TRUE;
  return STATUS_SUCCESS;
}

typedef struct TCM_PROBE {
  const char* name;
  NTSTATUS (*probe)(TCM_EXTENSION* ext);
} TCM_PROBE;

/* The NULL entry ends the table; AddDevice tries the probes in order and takes the first that
   succeeds and marks the device active. */
static const TCM_PROBE g_probes[] = {{"Generic TCM", ProbeGenericTcm}, {NULL, NULL}};

/* Undoes only what AddDevice completed, checking each flag or pointer, which start zeroed. */
static void DeleteDevice(TCM_EXTENSION* ext) {
  if (ext->linkCreated) IoDeleteSymbolicLink(&g_linkName);
  if (ext->interfaceName.Buffer) RtlFreeUnicodeString(&ext->interfaceName);
  if (ext->lower) IoDetachDevice(ext->lower);
  UnmapRegisters(ext);
  IoDeleteDevice(ext->self);
}

static NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = NULL;
  /* The extension has room for the core's storage after the fixed fields. */
  ULONG size = (ULONG)(sizeof(TCM_EXTENSION) + TcmCoreStorageSize());
  NTSTATUS status = IoCreateDevice(driver, size, &g_deviceName, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  TCM_EXTENSION* ext = device->DeviceExtension;

  const TCM_PROBE* p;
  for (p = g_probes; p->probe; ++p) {
    /* Each attempt zeroes the extension and recreates every kernel object and the core, so nothing
       from a failed probe carries over. */
    RtlZeroMemory(ext, size);
    ext->self = device;
    KeInitializeSpinLock(&ext->queueLock);
    KeInitializeEvent(&ext->chipLock, SynchronizationEvent, TRUE);
    KeInitializeSemaphore(&ext->semaphore, 0, 0x7FFFFFFF);
    IoInitializeRemoveLock(&ext->removeLock, TCM_POOL_TAG, 0, 0);
    ext->core = TcmCoreCreate(ext->coreStorage, ext);
    if (NT_SUCCESS(p->probe(ext)) && ext->active) break;
    UnmapRegisters(ext);
  }
  /* The loop reached the sentinel, so no probe accepted the device. */
  if (!p->probe) {
    DbgPrint("TCM: no TCM detected\n");
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }

  ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
  if (!ext->lower) {
    DbgPrint("TCM: IoAttachDeviceToDeviceStack failed\n");
    DeleteDevice(ext);
    return STATUS_NO_SUCH_DEVICE;
  }
  status = IoCreateSymbolicLink(&g_linkName, &g_deviceName);
  if (!NT_SUCCESS(status)) {
    DeleteDevice(ext);
    return status;
  }
  ext->linkCreated = TRUE;
  status = IoRegisterDeviceInterface(pdo, &GUID_HALDENTCM, NULL, &ext->interfaceName);
  if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&ext->interfaceName, TRUE);
  if (!NT_SUCCESS(status)) {
    DeleteDevice(ext);
    return status;
  }
  /* If the worker cannot start, the interface is disabled before the device is deleted. */
  if (!TcmCoreStartWorker(ext->core)) {
    IoSetDeviceInterfaceState(&ext->interfaceName, FALSE);
    DeleteDevice(ext);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  /* Timings are read only after the worker has started. */
  TcmCoreReadChipTimings(ext->core);

  /* Power requests arrive at passive level: the power path waits for the chip. */
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  /* Cleared last, so opens reach the device only once it is fully set up. */
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

static NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  TCM_EXTENSION* ext = device->DeviceExtension;
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);

  if (sl->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    PDEVICE_OBJECT lower = ext->lower;
    /* Cleared first, so power and system-control requests stop reaching the core and the lower
       driver. */
    ext->active = FALSE;
    if (ext->linkCreated) IoDeleteSymbolicLink(&g_linkName);
    ext->linkCreated = FALSE;
    IoSetDeviceInterfaceState(&ext->interfaceName, FALSE);
    /* Stops the worker (a command in progress ends at its next poll) and cancels the queues. */
    int ended = TcmCoreRemove(ext->core, TCM_WORKER_STOP_LIMIT);
    /* Register requests running in callers' threads finish before the window goes. */
    IoReleaseRemoveLockAndWait(&ext->removeLock, irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    /* The lower pointer was saved earlier so the IRP can be passed down while the extension is
       torn down afterwards. */
    status = IoCallDriver(lower, irp);
    if (!ended) {
      /* The worker still runs on this extension and window: leave both rather than crash. */
      DbgPrint("TCM: worker still running at removal\n");
      return status;
    }
    ext->lower = NULL;
    IoDetachDevice(lower);
    if (ext->interfaceName.Buffer) RtlFreeUnicodeString(&ext->interfaceName);
    UnmapRegisters(ext);
    IoDeleteDevice(device);
    return status;
  }

  /* A function driver reports success for start and query-remove before passing them down; other
     minor codes keep the status they arrived with. */
  if (sl->MinorFunction == IRP_MN_START_DEVICE || sl->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE)
    irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  status = IoCallDriver(ext->lower, irp);
  IoReleaseRemoveLock(&ext->removeLock, irp);
  return status;
}

/* Nothing to free here: every device resource is released at removal. */
static VOID NTAPI DriverUnload(PDRIVER_OBJECT driver) {}

/* Only dispatch routines are registered here; devices are created in AddDevice. */
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}
