/* The pixel-buffer texture object that the UI engine's texture plug-in ("texture_rgba_renderer") makes and the core
 * writes its frames into. The plug-in answers "getTexturePtr" with the object's address; the UI registers that
 * address with the core for one display (session_register_pixelbuffer_texture), and 0 unregisters it.
 *
 * Contract:
 *  - `write` may be called from any thread of the core, never two at once for one object. It copies `height` rows of
 *    `width` * 4 bytes, `stride` bytes apart, of BGRA 8888 pixels out of `bgra`, which holds `length` bytes; a frame
 *    whose sizes are 0 or negative, whose stride is below width * 4 or whose rows would run past `length` is
 *    refused (false) and the texture keeps its previous frame. The bytes must stay unchanged until `write`
 *    returns: a paint of the UI thread may draw them in place while they are copied, and `write` waits for such a
 *    draw to end before it returns (one draw at most; the UI's paint never waits for the core).
 *  - The core returns from the unregistering call only after a write that was running has ended, and never calls
 *    `write` on an address after that.
 *  - The plug-in keeps the object's memory until the plug-in itself goes, even after the texture was closed (a
 *    write on a closed texture does nothing), so that an address the UI failed to unregister never points at freed
 *    memory.
 */
#ifndef PARLANE_RGBA_TEXTURE_ABI_H
#define PARLANE_RGBA_TEXTURE_ABI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PARLANE_RGBA_TEXTURE_MAGIC 0x56524742u /* "VRGB" */

typedef struct ParlaneRgbaTexture {
  uint32_t magic;
  bool (*write)(struct ParlaneRgbaTexture* self, const uint8_t* bgra, size_t length, int32_t width, int32_t height,
                int32_t stride);
} ParlaneRgbaTexture;

#ifdef __cplusplus
}
#endif

#endif /* PARLANE_RGBA_TEXTURE_ABI_H */
