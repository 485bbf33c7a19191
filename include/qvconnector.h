/** @file
 * qvconnector: connector library for laboratory instruments reached over Ethernet or USB.
 *
 * Every function runs synchronously on the calling thread and reports success only through its
 * result: a QvBool that is nonzero for success. A value is reported only when it is the
 * instrument's answer to that very request; anything else is a failure. A null pointer where a
 * value is to be stored or read makes the call return false at once. No error code is stored and
 * no exception leaves the library. One instance must not be used from two threads at once;
 * separate instances are independent. A call made on an instance while another thread is inside
 * a call on it returns false at once, touches nothing and waits for nothing (the trace says
 * busy); destroying an instance while another thread is inside a call on it is the caller's
 * error, which the library cannot catch.
 *
 * Printing: the library prints one thing only, over USB: "Error: N" on standard output, with no
 * line break, N the operating system's code (a Win32 error code on Windows, a libusb error code
 * on Linux), exactly when the driver took a transfer (a report's write, or one of the reads kept
 * pending on the read pipe) and then completed it with an error, such as a device removed while
 * the transfer was under way, or a reply larger than a packet. It is written straight to the
 * standard output descriptor, not through the host's buffered stream, at once or not at all: a
 * full pipe, or one whose reader is gone, costs the message (the `usb-error` trace line then says
 * printed=dropped and counts the prints dropped so far), never a wait, and never a SIGPIPE. It is
 * logged as a `usb-error` trace line too. A transfer refused as it starts, one that times out,
 * and everything over Ethernet print nothing.
 *
 * Keeping step (Ethernet): a link is in step while every byte the instrument has sent answered a
 * request the library has finished with. It falls out of step when an access gives up waiting,
 * when the instrument closes the connection, when a reply fails its checks or carries more (or,
 * on the frame protocol, fewer) bytes than one answer, and after a frame boot-loader write, whose
 * answer is not read. Frame replies that are not exactly one 256-byte frame fail. Before its next
 * request the library brings the link back in step by closing the connection and connecting again
 * to the same port (same encoding, no new probe), retrying for as long as the instrument refuses,
 * within 2 s. No late answer can then reach a later request. The access that fell out of step keeps
 * its own bound; the access after it may take up to 2 s more, and fails without sending when the
 * instrument cannot be reached again. Bytes the instrument sent unasked are dropped before a
 * request, until the access's own deadline at most: an instrument still sending them then fails
 * that access and puts the link out of step. An instance holds at most one connection: each open
 * first closes whatever the previous open left, whichever protocol it used, and closeConnection
 * closes every link.
 *
 * Keeping step (USB): the read pipe keeps reads pending from the open until the close, so every
 * report the instrument sends reaches the host in the order sent, whoever waits for it. Each
 * exchange (every USB reader, qvconnector_accessRegister and qvconnector_bootLoader) takes as its
 * reply the first report that completed after its own report was written; one that completed
 * before that write is never its reply. In step it first looks, without waiting, for reports
 * that arrived unasked (dropping any, as below), then writes its report and takes its reply
 * within 100 ms: with nothing unasked two transfers and no cancel, at most 100 ms, and on the
 * emulated bus the cost of a bare write and read of the same reports (docs/performance.md). It falls out of step after a failed exchange (no reply in
 * time; a write that failed, went out short or was never taken; a failed read; a reply longer
 * than asked; a reply followed at once by a second report, which fails since replies do not name
 * their report) and after a reply shorter than asked (the rest may follow): one answer may still
 * come. The next exchange then waits for it and drops it, going on as soon as it comes, at most
 * until 400 ms after the failed exchange's report was taken, plus the read endpoint's polling
 * interval P (0 on a bulk endpoint) and a 10 ms margin, since an answer sent just before 400 ms
 * reaches the host at the controller's next poll. An open takes no history on trust (an earlier
 * instance or process may still be owed answers): every report that arrives within that window
 * of the open is dropped; the same holds once the driver had to drop reports because 16 waited
 * unread. The guarantee rests on this: a device hands over at most one report each time the
 * host controller polls its interrupt IN endpoint, and only while a read is pending (reads are
 * started again only while a call waits on the pipe). So when an exchange finds anything
 * unasked (or the call before it dropped something within P + 10 ms), it writes only once the
 * read pipe has been quiet for P + 10 ms; a window that ended without the answer owed makes the
 * next exchange that gets a reply wait P + 10 ms more for a second report, which fails it. Bounds
 * (P at most 64 ms; an endpoint polled more slowly is refused at open, with its interval in the
 * reason; Windows assumes 64 ms, as its driver gives no interval): in step, nothing unasked, two
 * transfers and no wait, at most 100 ms; after unasked reports or a failed exchange, the
 * read-out at most 400 + 2 (P + 10) + 2 ms, then the exchange's 100 ms and, after a window that
 * ended without its answer, P + 10 ms more; right after an open the same as after a failure.
 * What cannot be drained in the read-out's time fails the call (unasked reports still
 * arriving), so after a long burst several calls fail until the device's queue is empty. Every
 * bound here may grow by up to 100 ms while the driver hands back a cancelled write.
 *
 * Which reports can still be taken as an answer they are not (replies name no report, so these
 * cannot be told apart): (1) a report the instrument sends unasked while an exchange waits for
 * its reply, including one it queued within the last polling interval before the report was
 * written (only a wait on every exchange could tell it apart); (2) a reply that comes later than
 * the window after its report (after an open: an earlier instance's answer later than the
 * window after the open) when no answer follows it within P + 10 ms; (3) a report sent unasked
 * while an answer is owed, which is dropped in that answer's place, so the answer, coming after
 * the next report was written, is taken as its reply unless a second report has come by the time
 * it is taken. None of these depends on how soon the controller polls an endpoint of up to 64 ms.
 *
 * Wire trace: set QVCONNECTOR_TRACE=1 (standard error) or QVCONNECTOR_TRACE=/path/file (appended)
 * before the library is first used, and every instance logs one line per connection attempt,
 * probe, request, reply, time-out, resync and USB transfer (format in docs/trace.md). Off by
 * default. On Windows the variable is read from the operating system's environment, so a value
 * set at run time by any runtime in the process counts. Each instance's `create` line names its
 * handle, and every call that returns false writes one `fail` line as it returns: the call, the
 * failure's kind (timeout, unreachable, closed, garbled, usb, address, busy, not-open,
 * unsupported, argument) and its reason, such as "port 6653 refused, port 7 timed out after
 * 5.0 s" or "no reply within 2 s". This is how a caller learns why a call failed; the result stays
 * a bare boolean. QVCONNECTOR_REASONS, set the same way, names a second sink that takes the
 * `trace`, `create` and `fail` lines alone, whatever QVCONNECTOR_TRACE says: the bindings read
 * failures' reasons from it.
 *
 * The trace never ends the host and never tears a line: its file is opened without waiting and
 * not inherited by child processes; a line the sink cannot take at once is dropped (the next line
 * written counts those lost); the rest of a line the sink took only part of is written before any
 * other line; a process forked while another thread traces goes on tracing; a reader that went
 * away raises no SIGPIPE; a sink that cannot be opened is reported once on standard error. It
 * never waits on a reader, with these exceptions: on POSIX, a standard error that cannot be
 * reopened as a description of the trace's own is written only when poll() says it is ready, and
 * a write to it can then wait if another writer fills it first; on Windows, a disk file on
 * standard error is written directly, which waits as long as the disk takes (anything else on
 * standard error is written by a thread of the trace's own, so a stalled reader costs lines, never
 * a wait, and keeps the library loaded until the process ends).
 *
 * Typical use over Ethernet:
 *
 *     ConnectorConfig config = {QVCONNECTOR_ETHERNET, 0, 0};
 *     ConnectorInstance* instrument = qvconnector_createInstance(&config);
 *     if (qvconnector_openConnection(instrument, "192.168.1.2")) {
 *         uint32_t ip;
 *         if (qvconnector_ipReader(instrument, &ip)) { ... }
 *         qvconnector_closeConnection(instrument);
 *     }
 *     qvconnector_destroyInstance(instrument);
 *
 * Addresses (IPv4 address, netmask, gateway) are 32-bit values whose high byte is the first dotted
 * octet: 192.168.1.2 is 0xC0A80102. The compatible-mode address is the exception: its low byte is
 * the first octet, so 192.168.1.20 is 0x1401A8C0. MAC addresses are 48 bits in a 64-bit value.
 */
#ifndef QVCONNECTOR_H
#define QVCONNECTOR_H

#include <stdint.h>

/* QVCONNECTOR_VERSION_MAJOR, _MINOR, _PATCH, _STRING: the version this program is built against. */
#include "qvconnector_version.h"

#if defined(_WIN32)
#if defined(QVCONNECTOR_BUILDING)
#define QVCONNECTOR_API __declspec(dllexport)
#else
#define QVCONNECTOR_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define QVCONNECTOR_API __attribute__((visibility("default")))
#else
#define QVCONNECTOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** One-byte boolean: nonzero is true. */
typedef uint8_t QvBool;

/** Interface kinds for ConnectorConfig.interfaceKind. Any other value makes an instance without a
 * transport, on which every operation returns false. */
#define QVCONNECTOR_ETHERNET 0
#define QVCONNECTOR_USB 1

/** Number of slots that qvconnector_getQVDevices fills. */
#define QVCONNECTOR_USB_SLOTS 32

/** Filled by the caller and read once by qvconnector_createInstance (12 bytes). */
typedef struct ConnectorConfig {
    int32_t interfaceKind;  /**< QVCONNECTOR_ETHERNET or QVCONNECTOR_USB */
    int32_t deviceType;     /**< USB only: instrument type as qvconnector_getQVDevices reports it */
    int32_t deviceInstance; /**< USB only: enumeration position; the low 16 bits are used */
} ConnectorConfig;

/** Opaque handle for one instrument, owned by the caller until qvconnector_destroyInstance. */
typedef struct ConnectorInstance ConnectorInstance;

/* ---- Lifecycle ---------------------------------------------------------------------------- */

/** Creates an instance for the given configuration without touching the network or USB.
 * Returns null when config is null or memory runs out. Does not block. */
QVCONNECTOR_API ConnectorInstance* qvconnector_createInstance(const ConnectorConfig* config);

/** Destroys the instance and releases every socket or handle it still holds. Null does nothing.
 * The pointer must not be used afterwards. */
QVCONNECTOR_API void qvconnector_destroyInstance(ConnectorInstance* instance);

/** Connects to the instrument.
 * Ethernet: address is four decimal octets 0-255, "A.B.C.D"; leading zeros are decimal
 * ("192.168.001.010" is 192.168.1.10). Anything else (host names, hex or octal forms, shortened
 * forms such as "127.1", spaces, 255.255.255.255, null) fails at once, before any connection
 * attempt. Tries the frame protocol (TCP 6653) first and falls back to the command protocol
 * (TCP 7) with its encoding probe. Blocks for at most 12 s (5 s per connection attempt, 2 s for
 * the probe); a refused port fails as soon as the refusal arrives. A failed attempt leaves no
 * socket open.
 * USB: address is not read and may be null; lists the driver's interfaces once, checks the
 * instrument at the position against the type and opens its two pipes. Waits on no transfer; on
 * Linux reading the instrument's serial number takes at most 400 ms (two requests of 200 ms).
 * Returns true when a connection was made. */
QVCONNECTOR_API QvBool qvconnector_openConnection(ConnectorInstance* instance, const char* address);

/** Closes the connection. Ethernet: true when the link in use was open and closing its socket
 * succeeded; false when nothing was open (also after a failed open). USB: true when both pipes
 * closed (also when none was open). Does not block, except that over USB a transfer the driver
 * has not handed back after its cancel is waited for up to 100 ms more per pipe. */
QVCONNECTOR_API QvBool qvconnector_closeConnection(ConnectorInstance* instance);

/* ---- Network settings --------------------------------------------------------------------- */
/** @name Readers
 * Readers store the value on every call that reaches a transport, also when they return false
 * (failed parts count as zero); a null or unsupported instance leaves the word untouched.
 * They return true only when every register access succeeded.
 * Ethernet: each access sends and waits for its reply within 2 s (plus up to 2 s to bring an
 * out-of-step link back in step first). USB: one exchange, within the bounds of Keeping step
 * (USB): at most 100 ms in step; after unasked reports, a failed exchange or an open, the
 * read-out (at most 400 + 2 (P + 10) + 2 ms, P the polling interval) first, and P + 10 ms more
 * after a window that ended without its answer. */

/*@{*/
/** Reads the IPv4 address. */
QVCONNECTOR_API QvBool qvconnector_ipReader(ConnectorInstance* instance, uint32_t* ip);
/** Reads the netmask. */
QVCONNECTOR_API QvBool qvconnector_maskReader(ConnectorInstance* instance, uint32_t* mask);
/** Reads the gateway. */
QVCONNECTOR_API QvBool qvconnector_gatewayReader(ConnectorInstance* instance, uint32_t* gateway);
/** Reads the MAC address (48 bits). */
QVCONNECTOR_API QvBool qvconnector_MACAddrReader(ConnectorInstance* instance, uint64_t* mac);
/*@}*/

/** @name Changers
 * Changers write the new value and return true only when every write succeeded.
 * Ethernet: low half first, then high half, each followed by a 100 ms pause (at least 200 ms).
 * USB: one write within 100 ms (nothing read out, no reply read) followed by a 100 ms pause: at
 * most 200 ms, plus up to 100 ms to collect a cancelled write. A null instance returns false at
 * once. */

/*@{*/
/** Changes the IPv4 address. */
QVCONNECTOR_API QvBool qvconnector_ipChanger(ConnectorInstance* instance, uint32_t ip);
/** Changes the netmask. */
QVCONNECTOR_API QvBool qvconnector_maskChanger(ConnectorInstance* instance, uint32_t mask);
/** Changes the gateway. */
QVCONNECTOR_API QvBool qvconnector_gatewayChanger(ConnectorInstance* instance, uint32_t gateway);
/*@}*/

/* ---- Identity, registers, boot loader ----------------------------------------------------- */

/** Board identifier in decimal form (high part * 100 + low part; a register value above 10000 is
 * converted from its two bytes). On failure over Ethernet the word is left as the failed access
 * left it; over USB it is left as it was. */
QVCONNECTOR_API QvBool qvconnector_boardIdReader(ConnectorInstance* instance, uint16_t* boardId);

/** Firmware revision as the instrument reports it. Over USB a failed read leaves the word as it
 * was. */
QVCONNECTOR_API QvBool qvconnector_boardFwRev(ConnectorInstance* instance, uint16_t* revision);

/** Reads (rw 0) or writes (rw 1) one register. The low 16 bits of rw and address and the low 8 bits
 * of page are used.
 * Ethernet: value points to one 16-bit word holding the value to write or receiving the value
 * read. A failed frame-protocol read sets the word to zero once the request was sent; a failed
 * command-protocol read leaves it untouched. Sends and waits for the reply within 2 s (plus up to
 * 2 s to bring the link back in step first). The instrument answers a frame with a whole 256-byte
 * frame; a reply that is not exactly one frame (cut short for 250 ms after its first bytes, or
 * longer) fails, since nothing else in a frame reply tells an answer from noise.
 * USB: value must point to an area of 20 bytes (ten 16-bit words): only rw and the low byte of the
 * address are sent, and the reply bytes are written into that area. A reply of fewer than its 20
 * bytes fails (the rest of the area would hold bytes of an earlier call). One exchange, bounded as
 * the readers. */
QVCONNECTOR_API QvBool qvconnector_accessRegister(ConnectorInstance* instance, int32_t rw,
                                                  int32_t page, int32_t address, uint16_t* value);

/** Passes one 16-bit value (data[0] low byte, data[1] high byte) to the boot loader.
 * Ethernet, frame protocol: true once the write frame is sent (within 2 s); no reply is awaited,
 * so the next access first brings the link back in step.
 * Ethernet, command protocol: true when the instrument acknowledged the write (at most 2 s); bit 0
 * of writeFlag sets the write bit of the register word.
 * USB: sends the enter-boot-loader report and reads its reply, in one exchange bounded as the
 * readers; the other arguments are not used. */
QVCONNECTOR_API QvBool qvconnector_bootLoader(ConnectorInstance* instance, int32_t writeFlag,
                                              int32_t page, int32_t address, const uint8_t* data);

/* ---- Compatible-mode address (Ethernet only) ---------------------------------------------- */

/** Reads the address one octet at a time; the low byte of the value is the first octet. */
QVCONNECTOR_API QvBool qvconnector_compatibleModeIpReader(ConnectorInstance* instance,
                                                          uint32_t* ip);

/** Writes the address one octet at a time, then the two closing pairs. */
QVCONNECTOR_API QvBool qvconnector_compatibleModeIpChanger(ConnectorInstance* instance,
                                                           uint32_t ip);

/* ---- USB discovery ------------------------------------------------------------------------ */

/** Fills slots[0..31] with the instrument type found at each USB enumeration position (0 where
 * there is no instrument or an unknown product). Returns false, with the slots untouched, when the
 * devices cannot be listed at all. Lists the driver's interfaces once; waits on no transfer, except
 * that on Linux each instrument's serial number is read (at most 400 ms per instrument). */
QVCONNECTOR_API QvBool qvconnector_getQVDevices(int32_t* slots);

#ifdef __cplusplus
}
#endif

#endif /* QVCONNECTOR_H */
