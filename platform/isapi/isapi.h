/* The web-server extension ABI shared by every host and every extension.
 *
 * A host loads an extension library, calls GetExtensionVersion once, then
 * HttpExtensionProc once per request with a control block describing the
 * request and four callbacks back into the host, and TerminateExtension
 * before it unloads the library.
 *
 * Plain C, fixed-width integers, no calling-convention macros. */
#ifndef PLATFORM_ISAPI_ISAPI_H
#define PLATFORM_ISAPI_ISAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t BOOL32;
typedef void* HCONN;

#define HSE_VERSION_MAJOR 2
#define HSE_VERSION_MINOR 0
#define HSE_MAKE_VERSION(major, minor) ((uint32_t)(((uint32_t)(major) << 16) | (uint32_t)(minor)))
#define HSE_MAX_EXT_DLL_NAME_LEN 256

/* Return values of HttpExtensionProc. */
#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

/* ServerSupportFunction requests. */
#define HSE_REQ_SEND_RESPONSE_HEADER 3

/* TerminateExtension flags. */
#define HSE_TERM_ADVISORY_UNLOAD 1
#define HSE_TERM_MUST_UNLOAD 2

typedef struct HSE_VERSION_INFO {
  uint32_t dwExtensionVersion; /* HSE_MAKE_VERSION(major, minor) */
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

typedef struct EXTENSION_CONTROL_BLOCK EXTENSION_CONTROL_BLOCK;

/* Copies the named server variable into lpvBuffer (NUL-terminated) and sets
 * *lpdwSize to the bytes written including the NUL. Returns 0 when the
 * variable is unknown or the buffer is too small (then *lpdwSize is the size
 * needed). */
typedef BOOL32 (*PFN_GETSERVERVARIABLE)(HCONN hConn, const char* lpszVariableName,
                                        void* lpvBuffer, uint32_t* lpdwSize);
/* Writes *lpdwBytes bytes to the client; sets *lpdwBytes to what was sent. */
typedef BOOL32 (*PFN_WRITECLIENT)(HCONN ConnID, const void* Buffer, uint32_t* lpdwBytes,
                                  uint32_t dwReserved);
/* Reads at most *lpdwSize further body bytes; sets *lpdwSize to what was read
 * (0 when the client has no more). */
typedef BOOL32 (*PFN_READCLIENT)(HCONN ConnID, void* lpvBuffer, uint32_t* lpdwSize);
/* HSE_REQ_SEND_RESPONSE_HEADER: lpvBuffer is the status text ("200 OK"),
 * lpdwDataType the header block (lines ending CR LF, closed by an empty
 * line). */
typedef BOOL32 (*PFN_SERVERSUPPORTFUNCTION)(HCONN hConn, uint32_t dwHSERequest, void* lpvBuffer,
                                            uint32_t* lpdwSize, uint32_t* lpdwDataType);

struct EXTENSION_CONTROL_BLOCK {
  uint32_t cbSize;
  uint32_t dwVersion;
  HCONN ConnID;
  uint32_t dwHttpStatusCode;
  char lpszLogData[80];
  const char* lpszMethod;
  const char* lpszQueryString;
  const char* lpszPathInfo;
  const char* lpszPathTranslated;
  uint32_t cbTotalBytes;  /* the whole body, as the client declared it */
  uint32_t cbAvailable;   /* bytes already delivered in lpbData */
  const uint8_t* lpbData;
  const char* lpszContentType;
  PFN_GETSERVERVARIABLE GetServerVariable;
  PFN_WRITECLIENT WriteClient;
  PFN_READCLIENT ReadClient;
  PFN_SERVERSUPPORTFUNCTION ServerSupportFunction;
};

/* The three exports of every extension library. */
typedef BOOL32 (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef uint32_t (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL32 (*PFN_TERMINATEEXTENSION)(uint32_t dwFlags);

#ifdef __cplusplus
}
#endif

#endif
