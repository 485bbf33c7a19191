using System;
using System.Diagnostics;
using System.Globalization;

namespace Qvconnector
{
    /// <summary>One open instrument, reached over Ethernet or USB.</summary>
    /// <remarks>
    /// <see cref="Ethernet"/> and <see cref="Usb"/> open it; <see cref="Dispose"/> closes the
    /// connection and destroys the instance, and an instrument that is never disposed is still
    /// destroyed, once, when it is finalised. Every operation blocks for a bounded time (see the
    /// library's reference) and throws <see cref="InstrumentException"/> when it fails, with the
    /// reason and kind of the library's own <c>fail</c> line for the call; calls from several
    /// threads wait for each other, and <see cref="Dispose"/> goes ahead of calls not yet begun.
    /// Addresses are 32-bit values with the first dotted octet in the high byte: 192.168.1.2 is
    /// 0xC0A80102 (<see cref="Dotted"/>).
    /// </remarks>
    public sealed partial class Instrument : IDisposable
    {
        /// <summary>Highest register number an access takes.</summary>
        public const int MaxRegister = 2047;
        /// <summary>Highest page number an access takes.</summary>
        public const int MaxPage = 15;
        /// <summary>Highest register a USB register report carries (it carries no page).</summary>
        public const int MaxUsbRegister = 255;
        /// <summary>The bytes of a USB instrument's reply to a register report.</summary>
        public const int UsbReplyBytes = 20;

        /// <summary>The assembly's trace source, named "qvconnector": every failure as an
        /// Information event, with the exception's message, as it is thrown; and, when the source
        /// takes Verbose events at the assembly's first call into the library, each line of the
        /// library's wire trace as a Verbose event (the library fixes its trace at its first
        /// call, so a level set later does not turn the lines on or off). Off until its switch
        /// or a configuration file turns it on.</summary>
        public static TraceSource Log { get; } = new TraceSource("qvconnector", SourceLevels.Off);

        private readonly InstanceHandle instance;
        private readonly long number;  // in the trace; -1 when the trace does not say
        private readonly string name;
        private readonly object sync = new object();
        private readonly bool usb;
        private bool open;
        // Set by Dispose before it waits for the lock, so that a thread calling in a tight loop
        // cannot keep taking the lock ahead of it.
        private volatile bool disposeRequested;

        private Instrument(int kind, int type, int position, string name)
        {
            var config = new NativeMethods.ConnectorConfig
            {
                InterfaceKind = kind, DeviceType = type, DeviceInstance = position
            };
            instance = TraceTap.Create(ref config, out number);
            if (instance.IsInvalid)
                throw new OutOfMemoryException("the library could not create an instance");
            this.name = name;
            usb = kind == NativeMethods.Usb;
        }

        /// <summary>Opens the instrument at this IPv4 address (four decimal octets) or host name,
        /// which is looked up here, as qvctl does, to the first IPv4 address the system's resolver
        /// gives, within 5 s; a name with none throws <see cref="InstrumentException"/> of kind
        /// "address".</summary>
        public static Instrument Ethernet(string address)
        {
            if (HostLookup.IsHostName(address))
            {
                string why;
                string dotted = HostLookup.LookUp(address, out why);
                if (dotted == null)
                    throw InstrumentException.Failure("looking up the host name", "Ethernet instrument " + address,
                        why, "address");
                return Opened(new Instrument(NativeMethods.Ethernet, 0, 0,
                    "Ethernet instrument " + address + " (" + dotted + ")"), dotted);
            }
            // Only ASCII text reaches the library as it was given: no code page maps other
            // characters onto digits, and no NUL cuts the text short.
            if (address != null)
            {
                foreach (char c in address)
                {
                    if (c < ' ' || c > '~')
                        throw InstrumentException.Failure("opening the connection",
                            "Ethernet instrument " + Printable(address), "the address is not ASCII text",
                            "address");
                }
            }
            return Opened(new Instrument(NativeMethods.Ethernet, 0, 0, "Ethernet instrument " + address), address);
        }

        /// <summary>Opens the USB instrument at this position (0 to 31). Type 0 takes the type
        /// <see cref="ListUsb"/> reports there.</summary>
        public static Instrument Usb(int position, int type = 0)
        {
            if (position < 0 || position >= NativeMethods.UsbSlots)
                throw new ArgumentOutOfRangeException(nameof(position), position, "the position must be 0 to 31");
            if (type < 0)
                throw new ArgumentOutOfRangeException(nameof(type), type, "the type must not be negative");
            if (type == 0)
                type = ListUsb()[position];
            if (type == 0)
                throw InstrumentException.Failure("finding the instrument", "USB position " + position,
                    "no instrument there", "usb");
            return Opened(new Instrument(NativeMethods.Usb, type, position,
                "USB instrument at position " + position + " (type " + type + ")"), null);
        }

        private static Instrument Opened(Instrument instrument, string address)
        {
            var mark = TraceTap.Begin();
            if (!NativeMethods.OpenConnection(instrument.instance, address))
            {
                var reason = TraceTap.Failed(mark, instrument.number, "openConnection");
                instrument.Dispose();
                throw InstrumentException.Failure("opening the connection", instrument.name, reason.Text, reason.Kind);
            }
            TraceTap.Succeeded(mark);
            instrument.open = true;
            return instrument;
        }

        private static string Printable(string text)
        {
            var shown = new char[text.Length];
            for (int i = 0; i < text.Length; i++)
                shown[i] = text[i] < ' ' || text[i] > '~' ? '?' : text[i];
            return new string(shown);
        }

        /// <summary>The instrument type at each of the 32 USB positions, 0 where there is none.</summary>
        public static int[] ListUsb()
        {
            var slots = new int[NativeMethods.UsbSlots];
            var mark = TraceTap.Begin();
            if (!TraceTap.Call(() => NativeMethods.GetQVDevices(slots)))
            {
                var reason = TraceTap.Failed(mark, 0, "getQVDevices");
                throw InstrumentException.Failure("listing USB instruments", "the USB bus", reason.Text, reason.Kind);
            }
            TraceTap.Succeeded(mark);
            return slots;
        }

        /// <summary>The address as four dotted octets, the high byte first: 0xC0A80102 is
        /// "192.168.1.2".</summary>
        public static string Dotted(uint address)
        {
            return string.Format(CultureInfo.InvariantCulture, "{0}.{1}.{2}.{3}",
                address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
        }

        /// <summary>Closes the connection and destroys the instance; later calls do nothing.</summary>
        public void Dispose()
        {
            disposeRequested = true;
            lock (sync)
            {
                if (open && !instance.IsClosed)
                    NativeMethods.CloseConnection(instance);
                open = false;
                instance.Dispose();
            }
        }

        // One library call under the lock, and on failure its reason from the trace.
        private void Call(string operation, string export, Func<bool> call)
        {
            if (disposeRequested)
                throw new ObjectDisposedException(name);
            lock (sync)
            {
                if (instance.IsClosed)
                    throw new ObjectDisposedException(name);
                var mark = TraceTap.Begin();
                if (call())
                {
                    TraceTap.Succeeded(mark);
                    return;
                }
                var reason = TraceTap.Failed(mark, number, export);
                throw InstrumentException.Failure(operation, name, reason.Text, reason.Kind);
            }
        }

        /// <summary>The IPv4 address.</summary>
        public uint Ip
        {
            get { uint v = 0; Call("reading the IP address", "ipReader", () => NativeMethods.IpReader(instance, out v)); return v; }
            set { Call("setting the IP address", "ipChanger", () => NativeMethods.IpChanger(instance, value)); }
        }

        /// <summary>The netmask.</summary>
        public uint Netmask
        {
            get { uint v = 0; Call("reading the netmask", "maskReader", () => NativeMethods.MaskReader(instance, out v)); return v; }
            set { Call("setting the netmask", "maskChanger", () => NativeMethods.MaskChanger(instance, value)); }
        }

        /// <summary>The gateway.</summary>
        public uint Gateway
        {
            get { uint v = 0; Call("reading the gateway", "gatewayReader", () => NativeMethods.GatewayReader(instance, out v)); return v; }
            set { Call("setting the gateway", "gatewayChanger", () => NativeMethods.GatewayChanger(instance, value)); }
        }

        /// <summary>The compatible-mode address (Ethernet only), the first octet in the high byte
        /// like <see cref="Ip"/>; the library's own word has it in the low byte.</summary>
        public uint CompatibleIp
        {
            get
            {
                uint v = 0;
                Call("reading the compatible-mode address", "compatibleModeIpReader",
                    () => NativeMethods.CompatibleModeIpReader(instance, out v));
                return SwapOctets(v);
            }
            set
            {
                Call("setting the compatible-mode address", "compatibleModeIpChanger",
                    () => NativeMethods.CompatibleModeIpChanger(instance, SwapOctets(value)));
            }
        }

        /// <summary>The MAC address, 48 bits.</summary>
        public ulong Mac
        {
            get { ulong v = 0; Call("reading the MAC address", "MACAddrReader", () => NativeMethods.MacAddrReader(instance, out v)); return v; }
        }

        /// <summary>The board identifier in its decimal form (for instance 3917).</summary>
        public ushort BoardId
        {
            get { ushort v = 0; Call("reading the board id", "boardIdReader", () => NativeMethods.BoardIdReader(instance, out v)); return v; }
        }

        /// <summary>The firmware revision, as the instrument reports it.</summary>
        public ushort FirmwareRevision
        {
            get { ushort v = 0; Call("reading the firmware revision", "boardFwRev", () => NativeMethods.BoardFwRev(instance, out v)); return v; }
        }

        /// <summary>Reads register <paramref name="address"/> (0 to 2047) of
        /// <paramref name="page"/> (0 to 15), over Ethernet. A USB instrument answers a register
        /// report with 20 bytes, not a value: <see cref="UsbQuery"/>.</summary>
        public ushort ReadRegister(int address, int page = 0)
        {
            CheckEthernetAccess(RegisterOperation("reading", address, page), address, page,
                "a USB instrument answers a register report with a 20-byte reply: UsbQuery(address)");
            var area = new NativeMethods.RegisterArea();
            Call(RegisterOperation("reading", address, page), "accessRegister",
                () => NativeMethods.AccessRegister(instance, 0, page, address, ref area));
            return area.Word0;
        }

        /// <summary>Writes <paramref name="value"/> to register <paramref name="address"/>
        /// (0 to 2047) of <paramref name="page"/> (0 to 15), over Ethernet. A USB report carries
        /// no value: <see cref="UsbQuery"/>.</summary>
        public void WriteRegister(int address, ushort value, int page = 0)
        {
            CheckEthernetAccess(RegisterOperation("writing", address, page), address, page,
                "a USB register report carries no value: UsbQuery(address, true)");
            var area = new NativeMethods.RegisterArea { Word0 = value };
            Call(RegisterOperation("writing", address, page), "accessRegister",
                () => NativeMethods.AccessRegister(instance, 1, page, address, ref area));
        }

        /// <summary>A USB instrument's 20-byte reply to the register report for
        /// <paramref name="address"/> (0 to 255) in the direction <paramref name="write"/>. The
        /// report carries the direction and that one byte, no page and no value.</summary>
        public byte[] UsbQuery(int address, bool write = false)
        {
            if (!usb)
                throw new NotSupportedException("UsbQuery is for USB instruments; over Ethernet ReadRegister and WriteRegister access the register's value");
            if (address < 0 || address > MaxUsbRegister)
                throw new ArgumentOutOfRangeException(nameof(address), address, "over USB the register must be 0 to 255");
            var area = new NativeMethods.RegisterArea();
            Call(string.Format(CultureInfo.InvariantCulture, "{0} register {1}", write ? "writing" : "reading", address),
                "accessRegister", () => NativeMethods.AccessRegister(instance, write ? 1 : 0, 0, address, ref area));
            var words = new[] { area.Word0, area.Word1, area.Word2, area.Word3, area.Word4,
                area.Word5, area.Word6, area.Word7, area.Word8, area.Word9 };
            var reply = new byte[UsbReplyBytes];
            for (int i = 0; i < UsbReplyBytes; i++)
                reply[i] = (byte)(words[i / 2] >> (i % 2 * 8));
            return reply;
        }

        /// <summary>Passes <paramref name="value"/> for register <paramref name="address"/> of
        /// <paramref name="page"/> to the boot loader; bit 0 of <paramref name="writeFlag"/> sets
        /// the write bit (command protocol). Over USB it enters the boot loader.</summary>
        public void BootLoader(int writeFlag, int page, int address, ushort value)
        {
            CheckRange(address, page);
            var data = new NativeMethods.BootLoaderData { Low = (byte)(value & 255), High = (byte)(value >> 8) };
            Call("passing a value to the boot loader", "bootLoader",
                () => NativeMethods.BootLoader(instance, writeFlag, page, address, ref data));
        }

        /// <summary>"Ethernet instrument 192.168.1.2" or "USB instrument at position 3 (type 7)".</summary>
        public override string ToString()
        {
            return name;
        }

        private static string RegisterOperation(string verb, int address, int page)
        {
            return string.Format(CultureInfo.InvariantCulture, "{0} register {1} of page {2}", verb, address, page);
        }

        // Over USB a report carries no value and only the register's low byte, so an access of
        // a value would send none, or reach another register: the access has no USB form, and
        // fails as the library's own refusals over USB do.
        private void CheckEthernetAccess(string operation, int address, int page, string instead)
        {
            if (usb)
                throw InstrumentException.Failure(operation, name, "not supported over USB; " + instead, "unsupported");
            CheckRange(address, page);
        }

        private static void CheckRange(int address, int page)
        {
            if (address < 0 || address > MaxRegister)
                throw new ArgumentOutOfRangeException(nameof(address), address, "the register must be 0 to 2047");
            if (page < 0 || page > MaxPage)
                throw new ArgumentOutOfRangeException(nameof(page), page, "the page must be 0 to 15");
        }

        private static uint SwapOctets(uint word)
        {
            return (word >> 24) | ((word >> 8) & 0xFF00) | ((word << 8) & 0xFF0000) | (word << 24);
        }
    }
}
