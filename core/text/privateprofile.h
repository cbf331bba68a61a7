// Windows-style private profile (INI) files, read and written one key at a time on the file's bytes.
//
// Reading (getString):
//  - section and key names match case-insensitively, folding ASCII letters only; the trail byte
//    of a double-byte (code page 932) character is never folded and never taken for "]" or "=";
//    a lead byte pairs only with a byte that can trail it (0x40-0x7E, 0x80-0xFC), otherwise it
//    stands alone; blanks (space, tab) around the names given are ignored, as they are around the
//    names in the file; the first matching section and the first matching key in it win;
//  - a section line is "[name]" after optional blanks, blanks around the name ignored, anything
//    after "]" ignored; a line starting with "[" but without "]" is neither a section nor a key and
//    does not end the section it is in;
//  - in the file, blanks (space, tab) around a key, around "=" and around a value are ignored; one
//    pair of matching quotes ("..." or '...') around a value is removed; a line whose first
//    non-blank character is ";" is a comment; lines before the first section belong to none; a
//    line in a section without "=" is not a key; CR LF, lone LF and lone CR each end a line, and a
//    last line without a line end is read;
//  - the result is at most 2047 bytes (longer values are cut, after the quotes are removed, never
//    inside a double-byte character); a missing file, section or key gives the default, with its
//    trailing spaces removed and cut likewise; a path that is not a readable regular file (a
//    folder, a pipe), and a file larger than kMaxFileBytes, count as missing.
//
// Symbolic links (both ways): a link on the last component of the path is followed only when it is
// owned by this user (the effective user) or by root, each link of a chain alike; a link owned by
// anyone else counts as a missing file for reading and makes a write fail. Links in the folders on
// the way are followed as the kernel follows them.
//
// Writing (writeString, writeStrings):
//  - the value of the first matching key is replaced in place: the line keeps everything up to the
//    start of its value (blanks, the file's spelling of the key, "=") and its line end;
//  - a new key goes on a line of its own after the last key line of its section (after the section
//    line when it has none); a new section goes at the end of the file, preceded by CR LF when the
//    file is not empty and does not end with CR LF; new lines end with CR LF; a new file is created;
//  - the value is written exactly as given; every byte the write does not change stays as it was;
//  - writeStrings writes several keys of one section in one replacement: the bytes are those that
//    writeString would leave after one call per entry, in order, where every entry that writeString
//    refuses by the name and value rules below is left out and the others are still written;
//  - the file's advisory lock (flock) is held from the read to the replacement, so writers that
//    lock take turns, each reading what the one before it wrote; a lock that another holds for
//    longer than the lock wait makes the write fail; a missing file is created empty to be locked
//    (and removed again when nothing can be written into it);
//  - the file is replaced atomically (a temporary file "<file>.tmp-<hex>" in the same folder, then
//    rename), keeping the file's owner, group and permission bits (only root may keep another
//    owner: for anyone else the owner becomes this user, the group is kept where this user is a
//    member of it); a symbolic link (see above) is followed and its target replaced, so the link
//    stays a link; nothing is held open between calls;
//  - nothing written, and the reason given, when the write cannot be made: the file is not writable
//    by this user, the folder is not, the path names a folder, the file cannot be read, a link on
//    the path is not followed (see above), the file is larger than kMaxFileBytes or would become
//    so, the lock is not had in time, or any step of the replacement fails (the system's error);
//  - nothing written for an entry, and the rule named, when a name or the value would add lines or
//    be read as another kind of line or name: a CR or LF in the section, key or value, a "]" in the
//    section, a section ending in a lead byte without its trail byte (it would pair with the "]"),
//    a "=" in the key, or a key starting with ";" or "[" (names are taken without the blanks around
//    them). A refused section refuses every entry.
//
// removeLeftoverTemporaries removes the temporaries of a file that a killed writer left: only
// regular files of this user named "<file>.tmp-" and 1 to 16 hexadecimal digits (lower case) in the
// file's folder, and only while it can take the file's lock at once (so no writer is between
// making its temporary and renaming it). Without the file there is no lock, and nothing is removed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace privateprofile {

constexpr int kMaxValueBytes = 2047;
// Settings files are a few KiB; one larger than this is not taken in, so a hostile file cannot make
// every read and write of a key take the time and memory of a huge file.
constexpr qint64 kMaxFileBytes = qint64(32) << 20;
// How long a write waits for another holder of the file's lock.
constexpr int kDefaultLockWaitMs = 5000;
constexpr char kTemporaryInfix[] = ".tmp-";

// The outcome of a write: empty error when it was made.
struct WriteResult {
    QString error; // why not (for writeStrings, "<key>: <rule>" for each entry refused, joined by "; ")
    bool ok() const { return error.isEmpty(); }
    explicit operator bool() const { return ok(); }
};

struct Entry {
    QByteArray key;
    QByteArray value;
};

QByteArray getString(const QByteArray &section, const QByteArray &key, const QByteArray &defaultValue,
                     const QString &fileName);

WriteResult writeString(const QByteArray &section, const QByteArray &key, const QByteArray &value,
                        const QString &fileName);
WriteResult writeStrings(const QByteArray &section, const QList<Entry> &entries, const QString &fileName);

void removeLeftoverTemporaries(const QString &fileName);

// The lock wait for every later write (kDefaultLockWaitMs unless a test sets it).
void setLockWait(int msecs);

// The link rule above, for other files the program keeps: follows the links on the last component
// of path (a native path) and sets path to where they lead. Returns why a link is not followed (owned
// by someone else than this user or root, too long a chain, unreadable), or nothing. A missing path
// is left as it is.
QString followOwnLinks(QByteArray &path);

} // namespace privateprofile
