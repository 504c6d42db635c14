// The syslog client: copies the gateway's events to a collector over UDP and to a
// local file next to the program, with the programming interface of BSD syslog.
//
// Use:
//   SyslogServidor("collector.example");           // optional; "127.0.0.1" otherwise
//   SyslogAbre("MorvalePX", kSyslogPid | kSyslogCons, kSyslogLocal2);
//   SyslogEnvia(kSyslogNotice, "%s", texto);       // opens at the first message
//   SyslogCierra();
//
// The collector text is a host name or a dotted IPv4 address, optionally followed by
// ":port" (a decimal 1..65535) for a collector that does not listen on the syslog
// port of the services database (514 when the database has none); tests and
// diagnosis use it to reach a collector on a port of their choosing.  White space
// around the text (the line end of a one-line "syslog.cfg") is ignored.  A host of
// "0.0.0.0" sends no datagrams: lines go to the local file only.
//
// Every operation takes the client's lock, so messages from any number of threads
// come out as whole lines and whole datagrams, and the lazy open at the first message
// happens once.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Option bits, as in BSD syslog.
inline constexpr int kSyslogPid = 0x01;     // add the process number
inline constexpr int kSyslogCons = 0x02;    // echo on standard output when sending failed
inline constexpr int kSyslogNdelay = 0x08;  // open at once instead of at the first message
inline constexpr int kSyslogPerror = 0x20;  // always echo on standard output

// Facilities (bits 3 to 9 of a priority).
inline constexpr int kSyslogMascaraFacilidad = 0x3F8;
inline constexpr int kSyslogUser = 8;
inline constexpr int kSyslogLocal2 = 144;

// Severities (the low 3 bits of a priority).
inline constexpr int kSyslogCrit = 2;
inline constexpr int kSyslogErr = 3;
inline constexpr int kSyslogNotice = 5;
inline constexpr int kSyslogMascaraSeveridad = 0x07;

// Replaces the stored collector text (null: none, "127.0.0.1" applies at open).
// Returns the stored copy when its host is "0.0.0.0" or resolves to an IPv4 address,
// else null; the copy stays stored either way and takes effect at the next open.
const char* SyslogServidor(const char* servidor);

// Keeps a copy of the identity (null keeps the previous one), replaces the options,
// and makes `facilidad` the default when it is a facility.  Without kSyslogNdelay
// nothing is opened until the first message.  0, or -1 when the UDP side cannot be
// opened, or when the file cannot be opened and there is no UDP side.
int SyslogAbre(const char* ident, int opciones, int facilidad);

// Formats one message (see SyslogFormatea) and writes it to the local file and to the
// collector, as one line: control bytes in the identity or the message (a peer's
// NIF, a host's destination name) are written as '?', as the journal writes them.  Severities above the mask are dropped silently.  0, or -1 when writing
// or sending failed (then echoed on standard output with kSyslogCons).
int SyslogEnvia(int prioridad, const char* formato, ...);
int SyslogEnviaV(int prioridad, const char* formato, va_list ap);

// Closes the file and the socket and forgets the path and the collector; identity,
// options, facility and mask stay.  The next message opens again.  Always 0.
int SyslogCierra();

// Closes the client as SyslogCierra does and keeps it closed: later messages are
// dropped (0), instead of opening it again on the default file and collector, until
// SyslogAbre is called again.  For a program's stop, after its last message.
int SyslogTermina();

// Opens the local file again by its path, for a file that was renamed (rotated)
// meanwhile: the next lines go to the file that bears the name now, created when it
// is missing.  The socket and everything else stay.  0, also when no file is open;
// -1 when it cannot be opened (lines then keep going to the one open).
int SyslogReabre();

// Returns the current mask; a non-zero `mascara` replaces it.  Its low 3 bits are the
// highest severity that is sent.
int SyslogMascara(int mascara);

// Chooses the local file's path for the next opening, instead of the program's own
// path with ".log" for its extension; null goes back to that default.  Survives
// SyslogCierra, like the identity.
void SyslogRuta(const char* ruta);

// Text of the last failure (a diagnostic: nothing in the gateway reads it).  Cleared
// at the start of every message and by SyslogCierra.
std::string SyslogUltimoFallo();

// A bounded printf of the client's own: writes at most tam - 1 characters and a NUL,
// returns how many characters it wrote, and -1 (writing nothing) when tam is 0.
// A conversion is '%', an optional '0' (fill with zeros), a width (digits or '*'), an
// optional '.' and precision (digits or '*'), and one letter, with no length
// modifiers:
//   d int; u o x X unsigned; p pointer ("0x", upper-case hex); c int as a character;
//   s text; I IPv4 address in network byte order as an unsigned; m and M the text of
//   errno as it was on entry (Linux keeps a system call's last error there); S int,
//   "None" for 0 else "Unknown <n>"; t the local date and time; q text with '"' and
//   '\' escaped and control characters as \b \t \n \f or \xhh; v text made visible
//   (M- for bytes from 128, ^X for control characters but tab).
// Numbers have at least `precision` digits; the precision cuts s c I m M S t and
// limits how many input characters q and v read (with '0', exactly that many bytes,
// NULs included).  The width fills on the left, before any sign (q and v are not
// filled).  Any other letter writes '%' and itself ("%%" writes one '%').
int SyslogFormatea(char* destino, size_t tam, const char* formato, va_list ap);
