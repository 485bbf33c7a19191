// A .NET program on Qvconnector.Net.dll: lists the USB instruments, reads the one at position
// 0, changes its gateway to the address given (0xC0A80101 style, hexadecimal) and reads it back.
//
//     mono UsbSettings.exe GATEWAY      prints "types T0 T1 ...", "board id N", "gateway X"
using System;
using System.Globalization;
using System.Linq;
using Qvconnector;

static class UsbSettings
{
    static int Main(string[] arguments)
    {
        uint gateway = uint.Parse(arguments[0], NumberStyles.HexNumber, CultureInfo.InvariantCulture);
        int[] types = Instrument.ListUsb();
        Console.WriteLine("types " + string.Join(" ", types.Where(t => t != 0)));
        using (Instrument instrument = Instrument.Usb(0))
        {
            Console.WriteLine("board id " + instrument.BoardId);
            instrument.Gateway = gateway;
            Console.WriteLine("gateway " + Instrument.Dotted(instrument.Gateway));
        }
        return 0;
    }
}
