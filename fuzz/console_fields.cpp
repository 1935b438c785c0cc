// Fields of a console message body as the console code unpacks them. Input: byte 0 picks the
// layout, byte 1 the text destination's size (1 to 256), the rest is the body, which ends
// exactly where the input does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kpxutil.h"

namespace {
// An unpacked text always ends within its destination.
void CheckText(const std::vector<char>& text) {
  if (!std::memchr(text.data(), '\0', text.size())) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int layout = data[0];
  std::vector<char> a(1 + data[1], 'x'), b(1 + data[1], 'x');
  std::vector<BYTE> body(data + 2, data + size);
  const BYTE* place = body.data();
  const BYTE* end = body.data() + body.size();
  BYTE c = 0;
  WORD w = 0, w2 = 0;
  DWORD d = 0;
  float f = 0;
  const BYTE* after = nullptr;
  switch (layout % 6) {
    case 0: after = UnpackFields(place, end, "w s", &w, TextOut{a.data(), a.size()}); break;
    case 1: after = UnpackFields(place, end, "s s", TextOut{a.data(), a.size()}, TextOut{b.data(), b.size()}); break;
    case 2: after = UnpackFields(place, end, "z w s", &c, &w, TextOut{a.data(), a.size()}); break;
    case 3: after = UnpackFields(place, end, "c w d f s", &c, &w, &d, &f, TextOut{a.data(), a.size()}); break;
    case 4: after = UnpackFields(place, end, "W S w", &w, TextOut{a.data(), a.size()}, &w2); break;
    case 5: after = UnpackFields(place, end, "d d s s w", &d, &d, TextOut{a.data(), a.size()},
                                 TextOut{b.data(), b.size()}, &w); break;
  }
  if (after) {
    if (after < place || after > end) std::abort();  // the fields read lie within the body
    CheckText(a);
  }
  // The same bytes as a received message, bounded by its own length field.
  ConsoleMessage m{};
  std::memcpy(&m, data + 2, size - 2 < sizeof m ? size - 2 : sizeof m);
  char text[64];
  UnpackFields(m.body, MessageBodyEnd(&m), "w s", &w, text);
  return 0;
}
