/*
 * Translates errno and getaddrinfo results into Windows numbers with three switch tables. File and
 * socket errors have separate tables because the same errno maps to different numbers: EACCES is 5
 * for a file and 10013 for a socket. An input without a case gets a general failure, so an unknown
 * error cannot pass for success.
 */
#include "platform/errors.h"

#include <netdb.h>

#include <cerrno>

namespace nimbal::platform {

int WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EISDIR: return kErrorAccessDenied;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ENXIO:
    case ENODEV: return kErrorNotReady;
    case EBUSY: return kErrorBusy;
    // EAGAIN has the same value on Linux, so this case covers it; a separate case for it would not
    // compile there.
    case EWOULDBLOCK: return kErrorSharingViolation;
    case EEXIST: return kErrorAlreadyExists;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kErrorDiskFull;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ELOOP: return kErrorInvalidName;
    case EXDEV: return kErrorNotSupported;
    case ENOTSUP: return kErrorNotSupported;
    case EIO: return kErrorGenFailure;
    default: return kErrorGenFailure;
  }
}

int WinsockErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return kWsaEintr;
    case EBADF: return kWsaEbadf;
    case EACCES: return kWsaEacces;
    case EFAULT: return kWsaEfault;
    case EINVAL: return kWsaEinval;
    case EMFILE:
    case ENFILE: return kWsaEmfile;
    case EWOULDBLOCK: return kWsaEwouldblock;
    case EINPROGRESS: return kWsaEinprogress;
    case EALREADY: return kWsaEalready;
    case ENOTSOCK: return kWsaEnotsock;
    case EDESTADDRREQ: return kWsaEdestaddrreq;
    case EMSGSIZE: return kWsaEmsgsize;
    case EPROTOTYPE: return kWsaEprototype;
    case ENOPROTOOPT: return kWsaEnoprotoopt;
    case EPROTONOSUPPORT: return kWsaEprotonosupport;
    case EOPNOTSUPP: return kWsaEopnotsupp;
    case EAFNOSUPPORT: return kWsaEafnosupport;
    case EADDRINUSE: return kWsaEaddrinuse;
    case EADDRNOTAVAIL: return kWsaEaddrnotavail;
    case ENETDOWN: return kWsaEnetdown;
    case ENETUNREACH: return kWsaEnetunreach;
    case ENETRESET: return kWsaEnetreset;
    case ECONNABORTED: return kWsaEconnaborted;
    case ECONNRESET:
    // Writing to a connection the peer has closed gives EPIPE; it is reported like a reset, while
    // the file table turns it into 109.
    case EPIPE: return kWsaEconnreset;
    case ENOBUFS: return kWsaEnobufs;
    case EISCONN: return kWsaEisconn;
    case ENOTCONN: return kWsaEnotconn;
    case ESHUTDOWN: return kWsaEshutdown;
    case ETIMEDOUT: return kWsaEtimedout;
    case ECONNREFUSED: return kWsaEconnrefused;
    case EHOSTDOWN: return kWsaEhostdown;
    case EHOSTUNREACH: return kWsaEhostunreach;
    default: return kWsaEinval;
  }
}

// Takes the return value of getaddrinfo, not errno. Unlisted codes become kWsaNoRecovery.
int WinsockErrorFromResolver(int eai) {
  switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
#ifdef EAI_NODATA
    // Not every netdb.h defines this code, hence the guard.
    case EAI_NODATA: return kWsaNoData;
#endif
    case EAI_MEMORY: return kWsaEnobufs;
    case EAI_FAMILY: return kWsaEafnosupport;
    // Here the real cause is in errno, so call this right after getaddrinfo, before another call
    // can change errno.
    case EAI_SYSTEM: return WinsockErrorFromErrno(errno);
    default: return kWsaNoRecovery;
  }
}

}  // namespace nimbal::platform
