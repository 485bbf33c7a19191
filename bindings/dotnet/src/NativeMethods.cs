using System;
using System.Runtime.InteropServices;

namespace Qvconnector
{
    /// <summary>The eighteen exports of the native library (qvconnector.dll, libqvconnector.so).</summary>
    /// <remarks>
    /// Every export returns one byte. Each result is declared as a one-byte boolean, since the
    /// default four-byte Win32 BOOL would read whatever the upper bytes of the register hold and
    /// could take a failure for a success. Address text goes out as ANSI (ASCII) text.
    /// </remarks>
    internal static class NativeMethods
    {
        private const string Library = "qvconnector";

        internal const int Ethernet = 0;
        internal const int Usb = 1;
        internal const int UsbSlots = 32;

        /// <summary>The configuration record, laid out as ConnectorConfig in qvconnector.h.</summary>
        [StructLayout(LayoutKind.Sequential)]
        internal struct ConnectorConfig
        {
            public int InterfaceKind;
            public int DeviceType;
            public int DeviceInstance;
        }

        /// <summary>The value area of a register access: over USB the library writes a whole
        /// 20-byte reply into it.</summary>
        [StructLayout(LayoutKind.Sequential)]
        internal struct RegisterArea
        {
            public ushort Word0, Word1, Word2, Word3, Word4, Word5, Word6, Word7, Word8, Word9;
        }

        /// <summary>The boot loader's value: the low byte first.</summary>
        [StructLayout(LayoutKind.Sequential)]
        internal struct BootLoaderData
        {
            public byte Low, High;
        }

        [DllImport(Library, EntryPoint = "qvconnector_createInstance", CallingConvention = CallingConvention.Cdecl)]
        internal static extern InstanceHandle CreateInstance(ref ConnectorConfig config);

        [DllImport(Library, EntryPoint = "qvconnector_destroyInstance", CallingConvention = CallingConvention.Cdecl)]
        internal static extern void DestroyInstance(IntPtr instance);

        [DllImport(Library, EntryPoint = "qvconnector_openConnection", CallingConvention = CallingConvention.Cdecl,
            CharSet = CharSet.Ansi, BestFitMapping = false)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool OpenConnection(InstanceHandle instance,
            [MarshalAs(UnmanagedType.LPStr)] string address);

        [DllImport(Library, EntryPoint = "qvconnector_closeConnection", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool CloseConnection(InstanceHandle instance);

        [DllImport(Library, EntryPoint = "qvconnector_ipReader", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool IpReader(InstanceHandle instance, out uint ip);

        [DllImport(Library, EntryPoint = "qvconnector_maskReader", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool MaskReader(InstanceHandle instance, out uint mask);

        [DllImport(Library, EntryPoint = "qvconnector_gatewayReader", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool GatewayReader(InstanceHandle instance, out uint gateway);

        [DllImport(Library, EntryPoint = "qvconnector_MACAddrReader", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool MacAddrReader(InstanceHandle instance, out ulong mac);

        [DllImport(Library, EntryPoint = "qvconnector_ipChanger", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool IpChanger(InstanceHandle instance, uint ip);

        [DllImport(Library, EntryPoint = "qvconnector_maskChanger", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool MaskChanger(InstanceHandle instance, uint mask);

        [DllImport(Library, EntryPoint = "qvconnector_gatewayChanger", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool GatewayChanger(InstanceHandle instance, uint gateway);

        [DllImport(Library, EntryPoint = "qvconnector_boardIdReader", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool BoardIdReader(InstanceHandle instance, out ushort boardId);

        [DllImport(Library, EntryPoint = "qvconnector_boardFwRev", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool BoardFwRev(InstanceHandle instance, out ushort revision);

        [DllImport(Library, EntryPoint = "qvconnector_accessRegister", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool AccessRegister(InstanceHandle instance, int rw, int page, int address,
            ref RegisterArea value);

        [DllImport(Library, EntryPoint = "qvconnector_bootLoader", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool BootLoader(InstanceHandle instance, int writeFlag, int page, int address,
            ref BootLoaderData data);

        [DllImport(Library, EntryPoint = "qvconnector_compatibleModeIpReader", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool CompatibleModeIpReader(InstanceHandle instance, out uint ip);

        [DllImport(Library, EntryPoint = "qvconnector_compatibleModeIpChanger", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool CompatibleModeIpChanger(InstanceHandle instance, uint ip);

        [DllImport(Library, EntryPoint = "qvconnector_getQVDevices", CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        internal static extern bool GetQVDevices([Out] int[] slots);
    }

    /// <summary>One connector instance, destroyed exactly once: by Dispose, or by the finaliser
    /// when an Instrument was never disposed.</summary>
    internal sealed class InstanceHandle : SafeHandle
    {
        private InstanceHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid => handle == IntPtr.Zero;

        protected override bool ReleaseHandle()
        {
            NativeMethods.DestroyInstance(handle);
            return true;
        }
    }
}
