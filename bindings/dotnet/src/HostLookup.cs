using System;
using System.Net;
using System.Net.Sockets;
using System.Threading.Tasks;

namespace Qvconnector
{
    /// <summary>Host names as qvctl takes them: checked by qvctl's rule and looked up, within
    /// <see cref="BoundMs"/>, to the first IPv4 address the system's resolver gives, so that the
    /// library only ever gets dotted text.</summary>
    internal static class HostLookup
    {
        internal const int BoundMs = 5000;

        private static bool Alnum(char c)
        {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }

        // A label a resolver could read as a number (decimal, octal, or hex after 0x).
        private static bool LooksNumeric(string label)
        {
            int start = label.Length >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X') ? 2 : 0;
            for (int i = start; i < label.Length; i++)
            {
                char c = label[i];
                bool digit = c >= '0' && c <= '9';
                bool hex = start == 2 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
                if (!digit && !hex) return false;
            }
            return true;
        }

        /// <summary>Labels of letters, digits and inner hyphens, 1-63 characters each, 253 in all,
        /// one trailing dot allowed; at least one label that no resolver reads as a number.</summary>
        internal static bool IsHostName(string text)
        {
            if (text == null) return false;
            string name = text.EndsWith(".", StringComparison.Ordinal) ? text.Substring(0, text.Length - 1) : text;
            if (name.Length == 0 || name.Length > 253) return false;
            bool anyName = false;
            foreach (string label in name.Split('.'))
            {
                if (label.Length == 0 || label.Length > 63 || !Alnum(label[0]) || !Alnum(label[label.Length - 1]))
                    return false;
                foreach (char c in label)
                {
                    if (!Alnum(c) && c != '-') return false;
                }
                anyName |= !LooksNumeric(label);
            }
            return anyName;
        }

        /// <summary>The first IPv4 address of the name, in dotted text, or null with the reason
        /// in qvctl's words.</summary>
        internal static string LookUp(string name, out string why)
        {
            why = null;
            Task<IPAddress[]> lookup = Dns.GetHostAddressesAsync(name);
            try
            {
                if (!lookup.Wait(BoundMs))
                {
                    why = "the host name '" + name + "' was not looked up within " + BoundMs / 1000 + " s";
                    return null;
                }
            }
            catch (AggregateException failed)
            {
                var socket = failed.InnerException as SocketException;
                bool unknown = socket != null && (socket.SocketErrorCode == SocketError.HostNotFound ||
                                                  socket.SocketErrorCode == SocketError.NoData);
                why = unknown || socket == null
                    ? "no IPv4 address is known for the host name '" + name + "'"
                    : "the host name '" + name + "' could not be looked up: " + socket.Message;
                return null;
            }
            foreach (IPAddress address in lookup.Result)
            {
                if (address.AddressFamily != AddressFamily.InterNetwork) continue;
                string text = address.ToString();
                if (text == "255.255.255.255")
                {
                    why = "the host name '" + name + "' stands for the broadcast address";
                    return null;
                }
                return text;
            }
            why = "no IPv4 address is known for the host name '" + name + "'";
            return null;
        }
    }
}
