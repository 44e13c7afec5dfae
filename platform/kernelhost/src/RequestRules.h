// The rules of a request's travel that the host checks beyond single calls:
// how a driver prepares the next stack location, whether what a dispatch
// routine returned matches the pending mark completion finds, what the
// driver may still do with a request it passed down, how Plug and Play and
// power requests must leave the driver, and requests kept pending with no
// way to cancel them.
#pragma once

#include <source_location>
#include <string>

#include "HostState.h"

namespace kernelhost::detail {

// Before IoCallDriver moves the request down: the next location must have
// been prepared (skipped to or copied), and a skipped-to location keeps the
// completion routine its sender set. Repairs an unprepared location.
void CheckNextLocation(PIRP irp, IrpRecord& record, const std::source_location& place);
// The request is delivered to device at its current location.
void NoteDelivery(PIRP irp, IrpRecord& record, PDEVICE_OBJECT device);
// What a dispatch routine returned for the location; checked against the
// location's pending mark once completion has gone past it.
void NoteAnswer(IrpRecord& record, CHAR location, NTSTATUS status, std::string what,
                std::string where);
// Completion goes past a location with this pending mark.
void NoteLocationCompleted(IrpRecord& record, CHAR location, bool marked);
// A driver call on a request that a lower driver holds; reported, true.
bool TouchedWhileBelow(PIRP irp, const IrpRecord& record, const char* how,
                       const std::source_location& place);
// The driver passed the request down and the lower driver answered
// STATUS_PENDING: any access by the driver is reported until completion.
void LendToLowerDriver(PIRP irp);
// The driver completes a request at its own location.
void CheckDriverCompletion(PIRP irp, const IrpRecord& record, const std::source_location& place);
// The request was cancelled and found no cancel routine.
void CheckCancelledWithoutRoutine(PIRP irp, const IrpRecord& record);
// A handle's cleanup has returned: its requests the driver keeps pending.
void CheckPendingAfterCleanup(PFILE_OBJECT file);
// A dispatch routine called at irql holding held spin locks has returned.
void CheckDispatchReturn(KIRQL irql, int held, const std::string& where);

} // namespace kernelhost::detail
