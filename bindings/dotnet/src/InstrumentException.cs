using System.IO;

namespace Qvconnector
{
    /// <summary>An instrument operation failed: <see cref="Operation"/> says which, and
    /// <see cref="InstrumentName"/> on what.</summary>
    public class InstrumentException : IOException
    {
        /// <summary>Makes the message "OPERATION failed on INSTRUMENT[: DETAIL]".</summary>
        public InstrumentException(string operation, string instrument, string detail = null)
            : base(operation + " failed on " + instrument + (detail == null ? "" : ": " + detail))
        {
            Operation = operation;
            InstrumentName = instrument;
        }

        /// <summary>The operation, for instance "reading register 20 of page 0".</summary>
        public string Operation { get; }

        /// <summary>The instrument, for instance "Ethernet instrument 192.168.1.2".</summary>
        public string InstrumentName { get; }
    }
}
