using System.Diagnostics;
using System.IO;

namespace Qvconnector
{
    /// <summary>An instrument operation failed: <see cref="Operation"/> says which,
    /// <see cref="InstrumentName"/> on what, and <see cref="Reason"/> why.</summary>
    public class InstrumentException : IOException
    {
        /// <summary>Makes the message "OPERATION failed on INSTRUMENT[: REASON]".</summary>
        public InstrumentException(string operation, string instrument, string reason = null,
            string kind = "unknown")
            : base(operation + " failed on " + instrument + (reason == null ? "" : ": " + reason))
        {
            Operation = operation;
            InstrumentName = instrument;
            Reason = reason;
            Kind = kind;
        }

        /// <summary>The operation, for instance "reading register 20 of page 0".</summary>
        public string Operation { get; }

        /// <summary>The instrument, for instance "Ethernet instrument 192.168.1.2".</summary>
        public string InstrumentName { get; }

        /// <summary>Why, in the words of the library's <c>fail</c> line ("no reply within 2 s",
        /// "port 6653 refused, port 7 refused"), or the assembly's own for what it refuses before
        /// any call. When the trace gives none it says so: "no reason in the trace", "no reason:
        /// reasons are off (QVCONNECTOR_REASONS=0)".</summary>
        public string Reason { get; }

        /// <summary>The library's kind of the failure: "timeout", "unreachable", "closed",
        /// "garbled", "usb", "address", "busy", "not-open", "unsupported", "argument", "denied"
        /// (this user may not open the USB instrument) or "in-use" (another program holds it);
        /// "unknown" when the trace does not say. Take a kind not listed here (a later
        /// library's) as "usb".</summary>
        public string Kind { get; }

        /// <summary>The exception for a failure of this kind, traced to <see cref="Instrument.Log"/>
        /// as an Information event as it is made (the caller throws it).</summary>
        internal static InstrumentException Failure(string operation, string instrument, string reason,
            string kind)
        {
            InstrumentException error = kind == "unsupported"
                ? new InstrumentUnsupportedException(operation, instrument, reason)
                : new InstrumentException(operation, instrument, reason, kind);
            Instrument.Log.TraceEvent(TraceEventType.Information, 0, error.Message);
            return error;
        }
    }

    /// <summary>The operation has no form over this interface: a register's value, or the
    /// compatible-mode address, over USB (kind "unsupported").</summary>
    public class InstrumentUnsupportedException : InstrumentException
    {
        /// <summary>Makes the message "OPERATION failed on INSTRUMENT: REASON".</summary>
        public InstrumentUnsupportedException(string operation, string instrument, string reason)
            : base(operation, instrument, reason, "unsupported")
        {
        }
    }
}
