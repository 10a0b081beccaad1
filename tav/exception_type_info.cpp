// Emits the run-time type information of every exception class into the
// library, so that the shared object exports it even for classes that the
// library itself never throws or catches (callers catch them by class).
#include <typeinfo>

#include "tav/exception.h"
#include "tav/osdep/os_exception.h"

namespace ka::tav::exception::internal {

namespace osdep = ::ka::tav::osdep;

// Referenced from nowhere; the whole archive goes into the shared object,
// so the table and the descriptors it points at stay.
extern const std::type_info* const kExportedExceptionTypes[];
const std::type_info* const kExportedExceptionTypes[] = {
    &typeid(Exception),           &typeid(OutOfRange),          &typeid(OutOfRange2),
    &typeid(BoundExceeded),       &typeid(BoundExceeded2),      &typeid(InvalidArgument),
    &typeid(InvalidArgument2),    &typeid(AccessDenied),        &typeid(ObjectAlreadyExists),
    &typeid(NonexistentException), &typeid(FileAlreadyExists),  &typeid(FileWriteFailed),
    &typeid(FileReadFailed),      &typeid(NotImplemented),      &typeid(DeserializationError),
    &typeid(BufferOverflow),      &typeid(UnableToConvert),     &typeid(InvalidOperation),
    &typeid(BadGuidString),       &typeid(InvalidSequence),     &typeid(InvalidLocale),
    &typeid(osdep::NotResolvedException), &typeid(osdep::OSException), &typeid(osdep::PosixError),
};

}  // namespace ka::tav::exception::internal
