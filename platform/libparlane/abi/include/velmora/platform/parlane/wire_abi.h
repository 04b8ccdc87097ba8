/* The C interface between the user interface and the native core.
 *
 * Both sides include this header: the bridge (ui/bridge) binds these symbols by name at run time, the
 * core (the stand-in in platform/libparlane) exports them. The "wire_" functions themselves are declared in the
 * generated header "velmora/platform/parlane/wire_functions.h", made from the one function table.
 *
 * Ownership rules:
 * - Argument buffers are allocated by the core's allocators below, filled by the UI and handed to the core with the
 *   call; from then on they are the core's. The UI never frees them.
 * - A message object posted with the post function stays the poster's, except the data of an external byte buffer,
 *   whose release callback passes to the receiver when the post function answers true.
 * - A WireSyncReturn is the UI's from the core's return until it hands it to free_WireSyncReturn, exactly once.
 * - The bytes returned by session_get_rgba stay the core's; the UI reads them only until it calls
 *   wire_session_next_rgba for the same session and display.
 */
#ifndef PARLANE_WIRE_ABI_H
#define PARLANE_WIRE_ABI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Argument buffers. `len` is set by the allocator; the UI writes only what `ptr` points to. */
typedef struct wire_uint_8_list {
  uint8_t* ptr;
  int32_t len;
} wire_uint_8_list;

typedef struct wire_int_32_list {
  int32_t* ptr; /* 4-byte aligned */
  int32_t len;
} wire_int_32_list;

typedef struct wire_StringList {
  wire_uint_8_list** ptr; /* `len` buffers, each holding one UTF-8 text without terminator */
  int32_t len;
} wire_StringList;

/* The native message object: the value model in which the core answers. */
typedef enum WireCObjectType {
  WireCObject_kNull = 0,
  WireCObject_kBool = 1,
  WireCObject_kInt32 = 2,
  WireCObject_kInt64 = 3,
  WireCObject_kDouble = 4,
  WireCObject_kString = 5,            /* NUL-terminated UTF-8 */
  WireCObject_kArray = 6,             /* `length` pointers to values */
  WireCObject_kTypedData = 7,         /* bytes the receiver copies */
  WireCObject_kExternalTypedData = 8  /* bytes the receiver borrows and releases through the callback */
} WireCObjectType;

typedef enum WireTypedDataType {
  WireTypedData_kUint8 = 0, /* one byte per element */
  WireTypedData_kInt32 = 1  /* four bytes per element, native byte order */
} WireTypedDataType;

/* Called once when the receiver drops a borrowed buffer; `isolate_callback_data` is always null here. */
typedef void (*WireHandleFinalizer)(void* isolate_callback_data, void* peer);

typedef struct WireCObject {
  WireCObjectType type;
  union {
    bool as_bool;
    int32_t as_int32;
    int64_t as_int64;
    double as_double;
    char* as_string;
    struct {
      intptr_t length;
      struct WireCObject** values;
    } as_array;
    struct {
      WireTypedDataType type;
      intptr_t length; /* in elements */
      const uint8_t* values;
    } as_typed_data;
    struct {
      WireTypedDataType type;
      intptr_t length; /* in elements */
      uint8_t* data;
      void* peer;
      WireHandleFinalizer callback;
    } as_external_typed_data;
  } value;
} WireCObject;

/* The UI engine's post function: queues `message` to the reply port `port_id` (any thread may call it); answers
 * true when the message was queued, false when the port is unknown or closed. */
typedef bool (*WirePostCObjectFn)(int64_t port_id, WireCObject* message);

/* The result of a synchronous core function: an array [payload, success]. */
typedef WireCObject* WireSyncReturn;

/* Helpers every core exports next to its "wire_" functions. */
void store_ui_post_cobject(WirePostCObjectFn ptr);
void free_WireSyncReturn(WireSyncReturn ptr);
wire_uint_8_list* new_uint_8_list_0(int32_t len);
wire_int_32_list* new_int_32_list_0(int32_t len);
wire_StringList* new_StringList_0(int32_t len);

/* The current RGBA frame of a display of a session (session id as its NUL-terminated lower-case UUID text), or null
 * when there is none. */
uint8_t* session_get_rgba(const char* session_uuid_text, int32_t display);

/* Start-up calls the app executable makes before it opens a window. */
void parlane_core_main(void);
bool handle_applicationShouldOpenUntitledFile(void);

#ifdef __cplusplus
}
#endif

#endif /* PARLANE_WIRE_ABI_H */
