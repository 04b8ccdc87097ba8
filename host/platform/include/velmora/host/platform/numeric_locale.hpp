#pragma once
// The toolkit takes the user's locale for every category when the application object is made. The C library's
// number conversions then follow it, and under a comma locale they write "1,5" and stop reading "1.5" at the
// point: property lists, the main channel's JSON and the position texts of the session views would break. The
// app keeps the user's locale for everything but numbers; the toolkit's own formatting has a locale of its own.

namespace velmora::host {

// Puts the C library's number conversions back to the C locale. Call on the main thread right after the
// application object exists, before other threads start.
void keep_c_number_conversions();

}  // namespace velmora::host
