using System;
using System.Diagnostics;
using System.IO;
using System.Text;

namespace Qvconnector
{
    /// <summary>The library's wire trace handed to <see cref="Instrument.Log"/> as Verbose events,
    /// one per line, as the assembly's calls end.</summary>
    internal sealed class WireLog
    {
        private FileStream file;
        private long position;
        private readonly StringBuilder partial = new StringBuilder();
        private readonly string setting;

        internal WireLog(string value)
        {
            if (value.Length == 0)
            {
                try
                {
                    Path = System.IO.Path.GetTempFileName();
                    Owned = true;
                    Open(FileAccess.ReadWrite);
                }
                catch (IOException) { Path = null; Owned = false; }
                catch (UnauthorizedAccessException) { Path = null; Owned = false; }
                setting = "through a private file";
            }
            else if (value == "0" || value == "1")
            {
                setting = "QVCONNECTOR_TRACE=" + value + " keeps them where it puts them";
            }
            else
            {
                Path = value;  // the caller's own file: read from where it ends, never emptied
                Open(FileAccess.Read);
                if (file != null) position = file.Length;
                setting = "from " + value;
            }
        }

        internal string Path { get; private set; }
        internal bool Owned { get; private set; }

        private void Open(FileAccess access)
        {
            try
            {
                file = new FileStream(Path, FileMode.Open, access,
                    FileShare.ReadWrite | FileShare.Delete, 1);  // unbuffered: the library appends
            }
            catch (IOException) { file = null; }
            catch (UnauthorizedAccessException) { file = null; }
        }

        internal void AfterFirstCall()
        {
            if (file == null && Path != null) Open(FileAccess.Read);
            if (Owned)
            {
                // The library holds the file open now; on Linux its name can go at once.
                try { File.Delete(Path); } catch (IOException) { } catch (UnauthorizedAccessException) { }
            }
            if (file == null)
                Instrument.Log.TraceEvent(TraceEventType.Verbose, 0,
                    "wire trace lines do not reach this source: " + setting);
        }

        /// <summary>Hands the lines written since the last look to the source. Under the tap's
        /// lock.</summary>
        internal void Forward(int callsInFlight, long softLimit)
        {
            if (file == null) return;
            try
            {
                long end = file.Length;
                if (end < position) position = 0;  // emptied by another reader of the user's file
                if (end == position) return;
                var bytes = new byte[end - position];
                file.Seek(position, SeekOrigin.Begin);
                int read = 0, count;
                while (read < bytes.Length && (count = file.Read(bytes, read, bytes.Length - read)) > 0)
                    read += count;
                position += read;
                partial.Append(Encoding.UTF8.GetString(bytes, 0, read));
                string text = partial.ToString();
                int last = text.LastIndexOf('\n');
                if (last < 0) return;
                partial.Remove(0, last + 1);
                foreach (string line in text.Substring(0, last).Split('\n'))
                    Instrument.Log.TraceEvent(TraceEventType.Verbose, 0, line.TrimEnd('\r'));
                if (Owned && position > softLimit && callsInFlight == 0)
                {
                    file.SetLength(0);  // the library appends: its next line starts the file again
                    position = 0;
                }
            }
            catch (IOException) { }
        }
    }
}
