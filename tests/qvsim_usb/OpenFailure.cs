// A .NET program on Qvconnector.Net.dll: opens the USB instrument of type 5 at position 0 and
// prints, as one JSON object, the kind and reason of the failure it meets, or {"opened": true}.
//
//     mono OpenFailure.exe
using System;
using Qvconnector;

static class OpenFailure
{
    static int Main()
    {
        try
        {
            using (Instrument.Usb(0, 5))
            {
                Console.WriteLine("{\"opened\": true}");
            }
        }
        catch (InstrumentException error)
        {
            // Reasons hold no quote or backslash.
            Console.WriteLine("{\"kind\": \"" + error.Kind + "\", \"reason\": \"" + error.Reason + "\"}");
        }
        return 0;
    }
}
