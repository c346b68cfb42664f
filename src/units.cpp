// The unit reader: character units in the selected encoding, pulled one
// byte at a time from the standard input stream, and the rule that decides
// which units belong to a run.
#include <cerrno>
#include <cstdio>

#include "glean.h"

// errno of the read that failed during the current scan, 0 when none did.
static int read_errno;

int encoding_width(encoding enc)
{
    switch (enc) {
    case CHARS_16BE:
    case CHARS_16LE:
        return 2;
    case CHARS_32BE:
    case CHARS_32LE:
        return 4;
    default:
        return 1;
    }
}

// Each byte is taken as a signed 8-bit number and widened with its sign, so
// a byte of 0x80 or more sets every bit above its own position: a unit whose
// low byte is 0xFF is -1, the same value as UNIT_END, whatever its other
// bytes hold. The bits are assembled unsigned to keep the shifts defined.
static uint64_t widened(int c)
{
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
}

// End of input is told by the stream's end-of-file indicator, not by the
// value getc returns, and a partial unit at the end is dropped. A read error
// also ends the input; it is remembered for the scanner to report instead of
// being taken for a 0xFF byte.
int64_t read_unit()
{
    uint64_t b[4] = {0, 0, 0, 0};
    for (int i = 0; i < settings.unit_width && i < 4; i++) {
        int c = getc(stdin);
        if (feof(stdin))
            return UNIT_END;
        if (ferror(stdin)) {
            read_errno = errno != 0 ? errno : EIO;
            return UNIT_END;
        }
        b[i] = widened(c);
    }
    uint64_t value;
    switch (settings.unit_encoding) {
    case CHARS_7BIT:
    case CHARS_8BIT:
        value = b[0];
        break;
    case CHARS_16BE:
        value = (b[0] << 8) | b[1];
        break;
    case CHARS_16LE:
        value = b[0] | (b[1] << 8);
        break;
    case CHARS_32BE:
        value = (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
        break;
    case CHARS_32LE:
        value = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24);
        break;
    default:
        return UNIT_END;
    }
    return static_cast<int64_t>(value);
}

// Tab and the printable range of the POSIX locale; in CHARS_8BIT also every
// value with bit 7 set. The locale is never consulted.
bool unit_accepted(int64_t value)
{
    if (value == '\t' || (value >= 0x20 && value <= 0x7E))
        return true;
    return settings.unit_encoding == CHARS_8BIT && (value & 0x80) != 0;
}

// Whether the UNIT_END just returned means the input is over (end of file or
// a read error) rather than a unit whose value happens to be -1.
bool input_ended()
{
    return feof(stdin) || read_errno != 0;
}

int input_error()
{
    return read_errno;
}

void clear_input_error()
{
    read_errno = 0;
    if (ferror(stdin))
        clearerr(stdin);
}
