// A .NET program on Qvconnector.Net.dll: for each MAC given, the position and board id of the USB
// instrument Instrument.UsbByMac opens, or the failure's kind and reason; then each position's MAC
// as ReadUsbMacs reads it.
//
//     mono UsbByMac.exe MAC...      prints "MAC found P B", "MAC failed KIND REASON", "read P MAC"
using System;
using Qvconnector;

static class UsbByMac
{
    static int Main(string[] arguments)
    {
        foreach (string mac in arguments)
        {
            try
            {
                using (Instrument instrument = Instrument.UsbByMac(mac))
                    Console.WriteLine(mac + " found " + instrument.ToString() + " " + instrument.BoardId);
            }
            catch (InstrumentException error)
            {
                Console.WriteLine(mac + " failed " + error.Kind + " " + error.Reason);
            }
        }
        foreach (UsbMacReading reading in Instrument.ReadUsbMacs())
            Console.WriteLine("read " + reading.Position + " " +
                (reading.Mac.HasValue ? Instrument.MacText(reading.Mac.Value) : "-") + " " + reading.InUse);
        return 0;
    }
}
