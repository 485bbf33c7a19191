using System;
using System.Globalization;

namespace Qvconnector
{
    /// <summary>One open instrument, reached over Ethernet or USB.</summary>
    /// <remarks>
    /// <see cref="Ethernet"/> and <see cref="Usb"/> open it; <see cref="Dispose"/> closes the
    /// connection and destroys the instance, and an instrument that is never disposed is still
    /// destroyed, once, when it is finalised. Every operation blocks for a bounded time (see the
    /// library's reference) and throws <see cref="InstrumentException"/> when it fails; calls from
    /// several threads wait for each other. Addresses are 32-bit values with the first dotted
    /// octet in the high byte: 192.168.1.2 is 0xC0A80102 (<see cref="Dotted"/>).
    /// </remarks>
    public sealed class Instrument : IDisposable
    {
        /// <summary>Highest register number an access takes.</summary>
        public const int MaxRegister = 2047;
        /// <summary>Highest page number an access takes.</summary>
        public const int MaxPage = 15;
        /// <summary>Highest register number an access takes over USB, whose reports carry the
        /// register's low byte and no page (page 0 only).</summary>
        public const int MaxUsbRegister = 255;

        private readonly InstanceHandle instance;
        private readonly string name;
        private readonly object sync = new object();
        private readonly bool usb;
        private bool open;

        private Instrument(int kind, int type, int position, string name)
        {
            var config = new NativeMethods.ConnectorConfig
            {
                InterfaceKind = kind, DeviceType = type, DeviceInstance = position
            };
            instance = NativeMethods.CreateInstance(ref config);
            if (instance.IsInvalid)
                throw new OutOfMemoryException("the library could not create an instance");
            this.name = name;
            usb = kind == NativeMethods.Usb;
        }

        /// <summary>Opens the instrument at this IPv4 address (four decimal octets).</summary>
        public static Instrument Ethernet(string address)
        {
            // Only ASCII text reaches the library as it was given: no code page maps other
            // characters onto digits, and no NUL cuts the text short.
            if (address != null)
            {
                foreach (char c in address)
                {
                    if (c < ' ' || c > '~')
                        throw new InstrumentException("opening the connection",
                            "Ethernet instrument " + Printable(address), "the address is not ASCII text");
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
                throw new InstrumentException("finding the instrument", "USB position " + position,
                    "no instrument there");
            return Opened(new Instrument(NativeMethods.Usb, type, position,
                "USB instrument at position " + position + " (type " + type + ")"), null);
        }

        private static Instrument Opened(Instrument instrument, string address)
        {
            if (!NativeMethods.OpenConnection(instrument.instance, address))
            {
                instrument.Dispose();
                throw new InstrumentException("opening the connection", instrument.name);
            }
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
            if (!NativeMethods.GetQVDevices(slots))
                throw new InstrumentException("listing USB instruments", "the USB bus");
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
            lock (sync)
            {
                if (open && !instance.IsClosed)
                    NativeMethods.CloseConnection(instance);
                open = false;
                instance.Dispose();
            }
        }

        private void Check(string operation, bool ok)
        {
            if (!ok)
                throw new InstrumentException(operation, name);
        }

        /// <summary>The IPv4 address.</summary>
        public uint Ip
        {
            get { uint v; lock (sync) Check("reading the IP address", NativeMethods.IpReader(instance, out v)); return v; }
            set { lock (sync) Check("setting the IP address", NativeMethods.IpChanger(instance, value)); }
        }

        /// <summary>The netmask.</summary>
        public uint Netmask
        {
            get { uint v; lock (sync) Check("reading the netmask", NativeMethods.MaskReader(instance, out v)); return v; }
            set { lock (sync) Check("setting the netmask", NativeMethods.MaskChanger(instance, value)); }
        }

        /// <summary>The gateway.</summary>
        public uint Gateway
        {
            get { uint v; lock (sync) Check("reading the gateway", NativeMethods.GatewayReader(instance, out v)); return v; }
            set { lock (sync) Check("setting the gateway", NativeMethods.GatewayChanger(instance, value)); }
        }

        /// <summary>The compatible-mode address (Ethernet only), the first octet in the high byte
        /// like <see cref="Ip"/>; the library's own word has it in the low byte.</summary>
        public uint CompatibleIp
        {
            get
            {
                uint v;
                lock (sync)
                    Check("reading the compatible-mode address", NativeMethods.CompatibleModeIpReader(instance, out v));
                return SwapOctets(v);
            }
            set
            {
                lock (sync)
                    Check("setting the compatible-mode address",
                        NativeMethods.CompatibleModeIpChanger(instance, SwapOctets(value)));
            }
        }

        /// <summary>The MAC address, 48 bits.</summary>
        public ulong Mac
        {
            get { ulong v; lock (sync) Check("reading the MAC address", NativeMethods.MacAddrReader(instance, out v)); return v; }
        }

        /// <summary>The board identifier in its decimal form (for instance 3917).</summary>
        public ushort BoardId
        {
            get { ushort v; lock (sync) Check("reading the board id", NativeMethods.BoardIdReader(instance, out v)); return v; }
        }

        /// <summary>The firmware revision, as the instrument reports it.</summary>
        public ushort FirmwareRevision
        {
            get { ushort v; lock (sync) Check("reading the firmware revision", NativeMethods.BoardFwRev(instance, out v)); return v; }
        }

        /// <summary>Reads register <paramref name="address"/> (0 to 2047) of
        /// <paramref name="page"/> (0 to 15). Over USB, register 0 to 255 of page 0, and the
        /// first word of the 20-byte reply.</summary>
        public ushort ReadRegister(int address, int page = 0)
        {
            CheckAccessRange(address, page);
            var area = new NativeMethods.RegisterArea();
            lock (sync)
            {
                if (!NativeMethods.AccessRegister(instance, 0, page, address, ref area))
                    throw new InstrumentException(RegisterOperation("reading", address, page), name);
            }
            return area.Word0;
        }

        /// <summary>Writes <paramref name="value"/> to register <paramref name="address"/>
        /// (0 to 2047) of <paramref name="page"/> (0 to 15); over USB, 0 to 255 of page 0.</summary>
        public void WriteRegister(int address, ushort value, int page = 0)
        {
            CheckAccessRange(address, page);
            var area = new NativeMethods.RegisterArea { Word0 = value };
            lock (sync)
            {
                if (!NativeMethods.AccessRegister(instance, 1, page, address, ref area))
                    throw new InstrumentException(RegisterOperation("writing", address, page), name);
            }
        }

        /// <summary>Passes <paramref name="value"/> for register <paramref name="address"/> of
        /// <paramref name="page"/> to the boot loader; bit 0 of <paramref name="writeFlag"/> sets
        /// the write bit (command protocol). Over USB it enters the boot loader.</summary>
        public void BootLoader(int writeFlag, int page, int address, ushort value)
        {
            CheckRange(address, page);
            var data = new NativeMethods.BootLoaderData { Low = (byte)(value & 255), High = (byte)(value >> 8) };
            lock (sync)
                Check("passing a value to the boot loader", NativeMethods.BootLoader(instance, writeFlag, page, address, ref data));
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

        // Over USB a report carries only the register's low byte and no page, so a register or
        // page beyond that would reach another register.
        private void CheckAccessRange(int address, int page)
        {
            if (!usb)
            {
                CheckRange(address, page);
                return;
            }
            if (address < 0 || address > MaxUsbRegister)
                throw new ArgumentOutOfRangeException(nameof(address), address, "over USB the register must be 0 to 255");
            if (page != 0)
                throw new ArgumentOutOfRangeException(nameof(page), page, "over USB the page must be 0");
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
