import sys
def read_pgm(path):
    d=open(path,'rb').read()
    parts=[];i=0
    while len(parts)<4:
        while d[i:i+1].isspace(): i+=1
        if d[i:i+1]==b'#':
            while d[i:i+1]!=b'\n': i+=1
            continue
        j=i
        while not d[j:j+1].isspace(): j+=1
        parts.append(d[i:j]); i=j
    i+=1
    w,h=int(parts[1]),int(parts[2])
    return w,h,d[i:i+w*h]
def gif(w,h,px):
    out=bytearray(b'GIF89a'+w.to_bytes(2,'little')+h.to_bytes(2,'little')+bytes([0xF7,0,0]))
    for g in range(256): out+=bytes([g,g,g])
    out+=b','+bytes(4)+w.to_bytes(2,'little')+h.to_bytes(2,'little')+b'\x00'
    out+=b'\x08'
    # every pixel a literal 9-bit code, a clear code every 250 so the code width never grows
    bits=0;nbits=0;data=bytearray()
    def put(code):
        nonlocal bits,nbits
        bits|=code<<nbits;nbits+=9
        while nbits>=8: data.append(bits&0xFF);bits>>=8;nbits-=8
    put(256)
    for k,p in enumerate(px):
        if k and k%250==0: put(256)
        put(p)
    put(257)
    if nbits: data.append(bits&0xFF)
    for k in range(0,len(data),255):
        blk=data[k:k+255]; out+=bytes([len(blk)])+blk
    out+=b'\x00;'
    return bytes(out)
w,h,px=read_pgm(sys.argv[1])
open(sys.argv[2],'wb').write(gif(w,h,px))
