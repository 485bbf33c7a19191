using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace Qvconnector
{
    /// <summary>What one listed USB position answered when asked its MAC
    /// (<see cref="Instrument.ReadUsbMacs"/>).</summary>
    public sealed class UsbMacReading
    {
        internal UsbMacReading(int position, int type, ulong? mac, InstrumentException error)
        {
            Position = position;
            Type = type;
            Mac = mac;
            Error = error;
        }

        /// <summary>The enumeration position.</summary>
        public int Position { get; }

        /// <summary>The instrument type listed there.</summary>
        public int Type { get; }

        /// <summary>The MAC it reported; null when it could not be opened or read.</summary>
        public ulong? Mac { get; }

        /// <summary>Why the MAC could not be read; null when it was.</summary>
        public InstrumentException Error { get; }

        /// <summary>Its open failed because another program (or instance) holds it.</summary>
        public bool InUse
        {
            get { return Error != null && Error.Kind == "in-use"; }
        }

        internal string Summary()
        {
            string where = "usb:" + Position.ToString(CultureInfo.InvariantCulture);
            if (Mac.HasValue)
                return where + " " + Instrument.MacText(Mac.Value);
            if (InUse)
                return where + " in use";
            return where + " not read (" + (Error == null ? "no reason" : Error.Reason) + ")";
        }
    }

    public sealed partial class Instrument
    {
        /// <summary>A MAC as qvctl and the other bindings print it: "02:51:56:00:00:01".</summary>
        public static string MacText(ulong mac)
        {
            var text = new StringBuilder();
            for (int shift = 40; shift >= 0; shift -= 8)
            {
                if (text.Length > 0)
                    text.Append(':');
                text.Append(((mac >> shift) & 255).ToString("x2", CultureInfo.InvariantCulture));
            }
            return text.ToString();
        }

        /// <summary>Every listed USB instrument with the MAC it reports, in position order.
        /// Unlike <see cref="ListUsb"/>, this opens each instrument in turn (claiming it while its
        /// MAC is read), so one that another program holds cannot be read: its reading says why
        /// (<see cref="UsbMacReading.InUse"/>).</summary>
        public static UsbMacReading[] ReadUsbMacs()
        {
            int[] types = ListUsb();
            var readings = new List<UsbMacReading>();
            for (int position = 0; position < types.Length; position++)
            {
                if (types[position] == 0)
                    continue;
                try
                {
                    using (Instrument instrument = Usb(position, types[position]))
                        readings.Add(new UsbMacReading(position, types[position], instrument.Mac, null));
                }
                catch (InstrumentException error)
                {
                    readings.Add(new UsbMacReading(position, types[position], null, error));
                }
            }
            return readings.ToArray();
        }

        /// <summary>Opens the USB instrument that reports this MAC ("02:51:56:00:00:01", either
        /// case), wherever it was plugged in: every listed instrument is opened in turn and its
        /// MAC read (<see cref="ReadUsbMacs"/>), then the one found is opened and its MAC read
        /// again. Throws <see cref="InstrumentException"/> (kind "usb") when none or more than
        /// one of them reports it, naming what each position answered, and when the one opened
        /// reports another MAC; <see cref="ArgumentException"/> for text that is no MAC.</summary>
        public static Instrument UsbByMac(string mac)
        {
            ulong wanted;
            if (!TryParseMac(mac, out wanted))
                throw new ArgumentException("the MAC must be six two-digit hex numbers separated by colons, such as 02:51:56:00:00:01", nameof(mac));
            UsbMacReading found = MatchMac(wanted, ReadUsbMacs());
            Instrument instrument = Opened(new Instrument(NativeMethods.Usb, found.Type, found.Position,
                "USB instrument " + MacText(wanted) + " at position " + found.Position + " (type " + found.Type + ")"), null);
            ulong now;
            try
            {
                now = instrument.Mac;
            }
            catch
            {
                instrument.Dispose();
                throw;
            }
            if (now != wanted)
            {
                instrument.Dispose();
                throw InstrumentException.Failure("opening the connection", instrument.name,
                    "the instrument at usb:" + found.Position + " now reports MAC " + MacText(now) +
                    " (instruments were plugged in or out since it was found)", "usb");
            }
            return instrument;
        }

        private static bool TryParseMac(string text, out ulong mac)
        {
            mac = 0;
            if (text == null || text.Length != 17)
                return false;
            for (int at = 0; at < text.Length; at++)
            {
                char c = text[at];
                if (at % 3 == 2)
                {
                    if (c != ':')
                        return false;
                    continue;
                }
                int digit = c >= '0' && c <= '9' ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (digit < 0)
                    return false;
                mac = mac << 4 | (ulong)digit;
            }
            return true;
        }

        // The one reading that carries the MAC; InstrumentException (kind usb) when none or
        // several do.
        private static UsbMacReading MatchMac(ulong mac, UsbMacReading[] readings)
        {
            var found = new List<UsbMacReading>();
            var read = new List<string>();
            foreach (UsbMacReading reading in readings)
            {
                if (reading.Mac.HasValue && reading.Mac.Value == mac)
                    found.Add(reading);
                read.Add(reading.Summary());
            }
            if (found.Count == 1)
                return found[0];
            string reason;
            if (readings.Length == 0)
            {
                reason = "no USB instrument is listed";
            }
            else if (found.Count == 0)
            {
                reason = "no USB instrument reports MAC " + MacText(mac) + " (" + string.Join(", ", read.ToArray()) + ")";
            }
            else
            {
                var positions = new List<string>();
                foreach (UsbMacReading reading in found)
                    positions.Add("usb:" + reading.Position.ToString(CultureInfo.InvariantCulture));
                reason = found.Count + " USB instruments report MAC " + MacText(mac) + " (" +
                    string.Join(", ", positions.ToArray()) + "): name one by its position";
            }
            throw InstrumentException.Failure("finding the instrument", "usb:mac=" + MacText(mac), reason, "usb");
        }
    }
}
