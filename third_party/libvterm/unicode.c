// Character widths for libvterm, in place of its own table (which predates
// many emoji): glibc's wcwidth in a UTF-8 locale, the same widths tmux and
// the programs in the terminal use. The locale is set for the calling thread
// only, so the widths do not depend on the user's LANG or LC_* settings.
#define _GNU_SOURCE
#include "vterm_internal.h"

#include <locale.h>
#include <pthread.h>
#include <wchar.h>

static locale_t utf8_locale;
static pthread_once_t utf8_locale_once = PTHREAD_ONCE_INIT;

static void open_utf8_locale(void)
{
  static const char *const names[] = { "C.UTF-8", "C.utf8", "en_US.UTF-8" };
  for(size_t i = 0; i < sizeof(names) / sizeof(names[0]) && !utf8_locale; i++)
    utf8_locale = newlocale(LC_CTYPE_MASK, names[i], (locale_t)0);
}

// Widths of the first four planes (every script, CJK and emoji), asked once
// and kept two bits each: switching the thread's locale for every character
// costs more than the answer.
#define WIDTH_TABLE_END 0x40000
static unsigned char width_table[WIDTH_TABLE_END / 4];
static pthread_once_t width_table_once = PTHREAD_ONCE_INIT;

static void fill_width_table(void)
{
  pthread_once(&utf8_locale_once, &open_utf8_locale);
  locale_t previous = utf8_locale ? uselocale(utf8_locale) : (locale_t)0;
  for(uint32_t c = 0; c < WIDTH_TABLE_END; c++) {
    int width = utf8_locale ? wcwidth((wchar_t)c) : 1;
    unsigned stored = width < 0 ? 0 : width > 2 ? 3 : (unsigned)width + 1;
    width_table[c / 4] |= (unsigned char)(stored << (c % 4 * 2));
  }
  if(utf8_locale)
    uselocale(previous);
}

static int glibc_width(uint32_t codepoint)
{
  if(codepoint < WIDTH_TABLE_END) {
    pthread_once(&width_table_once, &fill_width_table);
    return (int)((width_table[codepoint / 4] >> (codepoint % 4 * 2)) & 3) - 1;
  }
  pthread_once(&utf8_locale_once, &open_utf8_locale);
  if(!utf8_locale)
    return 1;
  locale_t previous = uselocale(utf8_locale);
  int width = wcwidth((wchar_t)codepoint);
  uselocale(previous);
  return width;
}

INTERNAL int vterm_unicode_width(uint32_t codepoint)
{
  if(codepoint >= 0x20 && codepoint < 0x7f)
    return 1;
  int width = glibc_width(codepoint);
  // Unassigned and non-printing code points take one column, as in tmux.
  return width < 0 ? 1 : width;
}

// Every character without width joins the glyph before it.
INTERNAL int vterm_unicode_is_combining(uint32_t codepoint)
{
  if(codepoint < 0x300)
    return 0;
  return glibc_width(codepoint) == 0;
}
