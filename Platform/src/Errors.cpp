/*
 * Holds the last error of each thread and turns Linux error numbers and resolver codes into Win32
 * or Winsock codes. SetLastErrorFromErrno joins the two: it reads errno, translates it for the
 * caller's context and stores the result. Both it and the resolver translation depend on errno, so
 * they have to run before another library call can change it.
 */
#include "Win32/Errors.h"

#include <cerrno>
#include <netdb.h>

namespace
{
// Thread-local, so a failure on one thread can't replace the code another thread is about to read.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError()
{
    return t_lastError;
}

void SetLastError(DWORD error)
{
    t_lastError = error;
}

// The context chooses between codes where one errno has several meanings: EACCES becomes WSAEACCES
// for a socket and ERROR_ACCESS_DENIED otherwise. Cases that don't test the context give the same
// answer for all callers.
DWORD Win32ErrorFromErrno(int err, ErrnoContext context)
{
    const bool socket = context == ErrnoContext::Socket;
    switch (err)
    {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return socket ? WSAEACCES : ERROR_ACCESS_DENIED;
    case EEXIST:
        // Making a folder over a taken name and making a file over one have different Win32 codes.
        return context == ErrnoContext::Folder ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENOTDIR:
        return context == ErrnoContext::Folder ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return socket ? WSAENOTSOCK : ERROR_INVALID_HANDLE;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EMFILE:
    case ENFILE:
        return socket ? WSAEMFILE : ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EINVAL:
        return socket ? WSAEINVAL : ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    // On Linux EOPNOTSUPP has the same value as ENOTSUP, so this case covers both, and a separate
    // label would not compile.
    case ENOTSUP:
        return socket ? WSAEOPNOTSUPP : ERROR_NOT_SUPPORTED;
    case ENOMEM:
        return socket ? WSAENOBUFS : ERROR_NOT_ENOUGH_MEMORY;
    case ENOBUFS:
        return WSAENOBUFS;
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case EPIPE:
        return socket ? WSAECONNRESET : ERROR_NO_DATA;
    case ECONNRESET:
        return WSAECONNRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETRESET:
        return WSAENETRESET;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ENOTCONN:
        return WSAENOTCONN;
    case EISCONN:
        return WSAEISCONN;
    case EALREADY:
        return WSAEALREADY;
    case EINPROGRESS:
        return WSAEINPROGRESS;
    // EWOULDBLOCK is the same number on Linux, so a socket that would have to wait ends here too.
    case EAGAIN:
        return socket ? WSAEWOULDBLOCK : ERROR_NO_DATA;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case EFAULT:
        return socket ? WSAEFAULT : ERROR_NOACCESS;
    case EINTR:
        return socket ? WSAEINTR : ERROR_OPERATION_ABORTED;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case EBUSY:
        return ERROR_BUSY;
    case ESRCH:
        return ERROR_INVALID_HANDLE;
    case ECHILD:
        return ERROR_WAIT_NO_CHILDREN;
    case E2BIG:
        return ERROR_BAD_ENVIRONMENT;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case EFBIG:
        return ERROR_DISK_FULL;
    case ESPIPE:
        return ERROR_SEEK_ON_DEVICE;
    case EOVERFLOW:
        return ERROR_ARITHMETIC_OVERFLOW;
    case EIO:
        return ERROR_GEN_FAILURE;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EILSEQ:
        return ERROR_NO_UNICODE_TRANSLATION;
    // An unlisted errno still gives a failure code, so a failed call can't be taken for a success.
    default:
        return ERROR_GEN_FAILURE;
    }
}

DWORD SetLastErrorFromErrno(ErrnoContext context)
{
    const DWORD error = Win32ErrorFromErrno(errno, context);
    SetLastError(error);
    return error;
}

DWORD Win32ErrorFromResolver(int eaiCode)
{
    switch (eaiCode)
    {
    case 0:
        return ERROR_SUCCESS;
    case EAI_NONAME:
#ifdef EAI_NODATA
    // Not all C library configurations define this code, hence the guard around the label.
    case EAI_NODATA:
#endif
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_FAMILY:
    case EAI_ADDRFAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EAI_SERVICE:
        return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
        return WSAESOCKTNOSUPPORT;
    case EAI_BADFLAGS:
        return WSAEINVAL;
    // The resolver reports only that a system call failed; the reason is in errno and is
    // translated as a socket error.
    case EAI_SYSTEM:
        return Win32ErrorFromErrno(errno, ErrnoContext::Socket);
    default:
        return WSANO_RECOVERY;
    }
}
